// The Range header of the dashboard's files, over a file size taken from the
// first eight bytes (the rest is the header): a usable range lies inside
// the file and is not empty.
#include <cstring>

#include "fuzz_target.h"
#include "local/dashboard.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t fileSize = 0;
  std::memcpy(&fileSize, data, 8);
  // Small sizes are where the edges are; keep most of them small.
  if (data[0] & 1) fileSize &= 0xffff;
  const std::string_view header = fuzzText(data + 8, size - 8);
  auto r = local::parseRange(header, fileSize);
  if (r && r->satisfiable) {
    fuzzCheck(r->length > 0, "a satisfiable range is not empty");
    fuzzCheck(r->offset < fileSize && r->length <= fileSize - r->offset, "a satisfiable range lies inside the file");
  }
  return 0;
}
