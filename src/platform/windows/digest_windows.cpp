// SHA-256 through BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/digest.h"

namespace platform {

// Shared by the constructor, update and hex; both handles are released together by freeState when
// state_ is reset or destroyed.
struct sha256Hasher::state {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

// A null state_ after construction marks a hasher that could not open; update then ignores its
// data and hex returns an empty string.
sha256Hasher::sha256Hasher() {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return;
  // The provider stays open as long as the hash made from it.
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return;
  }
  state_.reset(new state{alg, hash});
}

sha256Hasher::~sha256Hasher() = default;

// The hash is destroyed before the provider it was made from is closed.
void sha256Hasher::freeState::operator()(state* s) const {
  ::BCryptDestroyHash(s->hash);
  ::BCryptCloseAlgorithmProvider(s->alg, 0);
  delete s;
}

void sha256Hasher::update(std::string_view data) {
  if (state_ == nullptr) return;
  while (!data.empty()) {
    // BCryptHashData takes a ULONG length, so data goes in chunks of at most 2^30 bytes; 3 GiB is
    // fed as three full chunks.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    if (::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0) < 0) {
      state_.reset();  // a hash that missed data has no digest
      return;
    }
    data.remove_prefix(n);
  }
}

std::string sha256Hasher::hex() {
  if (state_ == nullptr) return {};
  unsigned char md[32];
  const bool done = ::BCryptFinishHash(state_->hash, md, sizeof md, 0) >= 0;
  // Finishing ends the hash, so state_ is dropped either way; a later update does nothing and a
  // second hex returns empty.
  state_.reset();
  return done ? hexDigest(md, sizeof md) : std::string();
}

}  // namespace platform
