// Code signatures of downloaded programs and libraries: before the node
// starts a program it fetched (the update's installer) or loads a library it
// fetched (the ONNX Runtime), the system checks that the file is signed,
// unchanged since it was signed, signed by a certificate whose whole chain
// leads to a root this computer trusts, and signed by the one publisher it
// must come from.
//
// The publisher is the signer certificate's common name (CN), the name
// Windows shows as a program's verified publisher ("Lumora" for the node's
// installer, "Microsoft Corporation" for ONNX Runtime); it must match
// exactly, letter case included. It is looked at only once the signature
// and its chain have passed, so a name alone proves nothing.
//
// Windows: Authenticode through WinVerifyTrust (the generic verify action,
// no user interface, revocation checked over the whole chain but the root).
// Linux: the system has no signature scheme for programs; every file is
// accepted, as before (the download's checksum is still compared).
#pragma once

#include <string>
#include <string_view>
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

// Whether this system's files carry code signatures that
// verifyCodeSignature checks (Windows); false where every file is accepted.
#ifdef _WIN32
inline constexpr bool kCodeSignaturesChecked = true;
#else
inline constexpr bool kCodeSignaturesChecked = false;
#endif

// Checks the code signature of the program or library at `path` and that
// `publisher` signed it. The error is a sentence saying why it is refused
// ("it is not signed", "its signature does not match its contents", "its
// signature does not lead to a root this computer trusts", "it is signed by
// \"X\", not by \"Lumora\"", ...).
corvel::Result<verifiedFile> verifyCodeSignature(const std::string& path, std::string_view publisher);

}  // namespace platform
