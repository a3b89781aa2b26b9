// The runtime archive reader (tar, tar.gz and zip through libarchive): the
// archive is written to a scratch file and its libraries extracted under
// small caps. Whatever the archive says, only regular files with shared
// library names land directly in the output folder, within the byte cap.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "hosting/archive.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("corvel-fuzz-archive-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = scratch() / "archive.bin";
  const fs::path out = scratch() / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const hosting::archiveLimits limits{.maxBytes = 1 << 20, .maxMembers = 64};
  auto n = hosting::extractArchiveLibs(archive, out, "lib/", limits);
  if (!n) fuzzCheck(!n.error().text().empty(), "a failure has a reason");

  int files = 0;
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(scratch() / "out", ec)) {
    fuzzCheck(e.is_regular_file(ec) && !e.is_symlink(ec), "only regular files are written");
    fuzzCheck(hosting::isSharedLib(e.path().filename().string()), "only libraries are written");
    bytes += e.file_size(ec);
    ++files;
  }
  fuzzCheck(bytes <= limits.maxBytes, "the byte cap holds");
  if (n) fuzzCheck(files <= *n, "no more files than members written");
  // Nothing appears beside the output folder.
  for (const auto& e : fs::directory_iterator(scratch(), ec)) {
    fuzzCheck(e.path() == archive || e.path() == out, "nothing is written outside the output folder");
  }
  return 0;
}
