// Runtime archives read with the zip reader (the Windows build): the ONNX
// Runtime release's win-x64 zip and the CUDA packages' win_amd64 wheels.
#include "hosting/archive.h"
#include "platform/file.h"
#include "zip/zip_reader.h"

namespace hosting {

corvel::Result<int> extractArchiveLibs(const platform::openFile& file, const std::filesystem::path& folder,
                                       std::string_view libDir, const archiveLimits& limits) {
  auto reader =
      zip::reader::open(file, zip::archiveLimits{.maxBytes = limits.maxBytes, .maxMembers = limits.maxMembers});
  if (!reader) return corvel::propagate(reader);
  return zip::extractFlat(*reader, folder,
                          [&](std::string_view memberName) { return libMemberFileName(memberName, libDir); });
}

}  // namespace hosting
