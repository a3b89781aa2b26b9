// Code signatures (Linux): programs carry none that the system checks, so a
// downloaded program is accepted as it is; its checksum is compared by the
// caller.
#include "platform/signature.h"

namespace platform {

verifiedFile& verifiedFile::operator=(verifiedFile&& o) noexcept {
  handle_ = std::exchange(o.handle_, nullptr);
  return *this;
}

verifiedFile::~verifiedFile() = default;

corvel::Result<verifiedFile> verifyCodeSignature(const std::string&, std::string_view) { return verifiedFile(); }

}  // namespace platform
