// SHA-256 over a stream of bytes, from the system's own cryptography library
// (OpenSSL's libcrypto on Linux, BCrypt on Windows). Files of several
// gigabytes are hashed piece by piece; nothing is kept but the running state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// hex() gives the lower-case hexadecimal digest once, at the end ("" when the
// digest is not available: the library could not set up the hash, or hex()
// was called before).
class sha256Hasher {
 public:
  sha256Hasher();
  ~sha256Hasher();
  sha256Hasher(const sha256Hasher&) = delete;
  sha256Hasher& operator=(const sha256Hasher&) = delete;
  bool ok() const { return state_ != nullptr; }
  void update(std::string_view data);
  std::string hex();

  struct state;  // the system library's handles

 private:
  struct freeState {
    void operator()(state* s) const;
  };
  std::unique_ptr<state, freeState> state_;
};

// The lower-case hexadecimal form of a digest.
std::string hexDigest(const unsigned char* bytes, std::size_t n);

}  // namespace platform
