// Downloading a runtime archive into a temporary file.
//
// Native code comes only over https; plain http is accepted only for an
// address on this computer (a loopback IP address), which is what tests use.
// Every redirect hop is held to the same rule, so a redirect to plain http
// elsewhere or to any other scheme is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "common/error.h"
#include "hosting/archive.h"

namespace corvel::http {
class CancelToken;
}

namespace hosting {

// Whether `url` may be fetched for a runtime download: https, or http to a
// loopback IP address (127.0.0.0/8, ::1; host names never count).
corvel::Status checkRuntimeAddress(std::string_view url);

struct fetchSettings {
  // The whole request: answer and body.
  std::chrono::milliseconds timeout{std::chrono::minutes(20)};
  // Where the temporary file is made; empty: the system's temporary folder.
  std::filesystem::path tempFolder;
  // Bodies larger than this fail.
  std::uint64_t maxBytes = std::uint64_t{16} << 30;
  // What the archive may unpack.
  archiveLimits unpack;
  const corvel::http::CancelToken* cancel = nullptr;
};

// A downloaded file that has no name any more: it was removed from its folder
// as soon as it was made and lives on only through the open descriptor, so it
// is gone when this object is, whatever happened in between.
class fetchedFile {
 public:
  explicit fetchedFile(platform::openFile file) : file_(std::move(file)) {}
  fetchedFile(fetchedFile&& o) noexcept = default;
  fetchedFile& operator=(fetchedFile&&) = delete;
  fetchedFile(const fetchedFile&) = delete;

  const platform::openFile& file() const { return file_; }
  // The SHA-256 of the downloaded bytes, lower-case hexadecimal.
  const std::string& sha256() const { return sha256_; }
  void setSha256(std::string digest) { sha256_ = std::move(digest); }

 private:
  platform::openFile file_;
  std::string sha256_;
};

// GETs `address` into a temporary file named `prefix` + random text + `suffix`
// in the settings' folder. Redirects are followed, each hop checked with
// checkRuntimeAddress. An answer other than 200 fails with the text
// statusError(status); transport failures are returned as the client gives
// them. The bytes are hashed (SHA-256) as they are written.
corvel::Result<fetchedFile> fetchToTempFile(const std::string& address, const fetchSettings& settings,
                                            std::string_view prefix, std::string_view suffix,
                                            const std::function<std::string(int status)>& statusError);

}  // namespace hosting
