// The Range header of the dashboard's files, over a file size taken from the
// first byte (0 to 254 bytes: small, so that the numbers of the header meet
// it), or from the eight bytes after a first byte of 255; the rest is the
// header. A usable range lies inside the file and is not empty.
#include <cstring>

#include "fuzz_target.h"
#include "local/dashboard.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint64_t fileSize = data[0];
  std::size_t skip = 1;
  if (data[0] == 0xff && size >= 9) {
    std::memcpy(&fileSize, data + 1, 8);
    skip = 9;
  }
  const std::string_view header = fuzzText(data + skip, size - skip);
  auto r = local::parseRange(header, fileSize);
  if (r && r->satisfiable) {
    fuzzCheck(r->length > 0, "a satisfiable range is not empty");
    fuzzCheck(r->offset < fileSize && r->length <= fileSize - r->offset, "a satisfiable range lies inside the file");
  }
  return 0;
}
