/*
 * Reduces a server address to its origin and keeps the latest one behind a mutex for concurrent
 * readers.
 */
#include "local/relay_origin.h"

#include "common/gotext.h"
#include "http/url.h"

namespace local {

std::string originOf(std::string_view address) {
  const auto url = corvel::http::parseUrl(corvel::trimSpace(address));
  return url ? url->origin() : "";
}

void relayOrigin::setRelayOrigin(std::string_view serverURL) {
  // Parsed outside the lock, so readers wait only for the move.
  std::string origin = originOf(serverURL);
  std::lock_guard lock(mu_);
  origin_ = std::move(origin);
}

std::string relayOrigin::allowedRelayOrigin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

}  // namespace local
