// Code signatures of downloaded programs: before the node starts a program
// it fetched (the update's installer), the system checks that the file is
// signed, unchanged since it was signed, and signed by a certificate whose
// whole chain leads to a root this computer trusts.
//
// Windows: Authenticode through WinVerifyTrust (the generic verify action,
// no user interface, revocation checked over the whole chain but the root).
// Linux: the system has no signature scheme for programs; every file is
// accepted, as before (the download's checksum is still compared).
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace platform {

// A verified program file, held open while this lives so that it cannot be
// changed, replaced or removed between its check and its start (Windows;
// nothing is held on Linux). Move-only.
class verifiedFile {
 public:
  verifiedFile() = default;
  explicit verifiedFile(void* handle) : handle_(handle) {}
  verifiedFile(verifiedFile&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  verifiedFile& operator=(verifiedFile&& o) noexcept;
  verifiedFile(const verifiedFile&) = delete;
  verifiedFile& operator=(const verifiedFile&) = delete;
  ~verifiedFile();

 private:
  void* handle_ = nullptr;
};

// Checks the code signature of the program at `path`. The error is a
// sentence saying why it is refused ("it is not signed", "its signature
// does not match its contents", "its signature does not lead to a root
// this computer trusts", ...).
corvel::Result<verifiedFile> verifyCodeSignature(const std::string& path);

}  // namespace platform
