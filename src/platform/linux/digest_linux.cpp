// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "platform/digest.h"

namespace platform {

// The libcrypto context behind the hasher; a null state_ means either setup failed or hex() has
// already finished the digest.
struct sha256Hasher::state {
  EVP_MD_CTX* ctx = nullptr;
};

sha256Hasher::sha256Hasher() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return;
  // On a failed init the context is freed here, because state_ never took it; update() then does
  // nothing and hex() returns an empty string.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return;
  }
  state_.reset(new state{ctx});
}

sha256Hasher::~sha256Hasher() = default;

void sha256Hasher::freeState::operator()(state* s) const {
  EVP_MD_CTX_free(s->ctx);
  delete s;
}

void sha256Hasher::update(std::string_view data) {
  if (state_ != nullptr && !data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string sha256Hasher::hex() {
  if (state_ == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool done = EVP_DigestFinal_ex(state_->ctx, md, &n) == 1;
  state_.reset();  // a finished context cannot take more data
  return done ? hexDigest(md, n) : std::string();
}

}  // namespace platform
