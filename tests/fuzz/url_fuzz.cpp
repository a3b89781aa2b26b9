// Addresses from outside: the carrier's Comic Vine address (libcurl's
// parser and the checks around it, the key put into its query), the
// server address and its origin, the relay origin check, and the HTTP
// client's address checks. The input is split at its first NUL byte into an
// address and a second text (a Host header, an origin or a key).
#include <cctype>
#include <string>

#include "common/http_client.h"
#include "common/http_server.h"
#include "fuzz_target.h"
#include "local/guards.h"
#include "local/loopback.h"
#include "local/relay_origin.h"
#include "node/carrier_url.h"
#include "node/protocol.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = fuzzText(data, size);
  const std::size_t cut = all.find('\0');
  const std::string_view address = all.substr(0, cut);
  const std::string_view other = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);

  auto parsed = node::parseCarrierUrl(address);
  const bool allowed = node::carrierAllowed(address, parsed.get());
  fuzzCheck(allowed == node::carrierAllowed(address), "the carrier check does not depend on who parsed");
  if (allowed) fuzzCheck(parsed != nullptr, "an allowed address parses");
  if (auto keyed = node::carrierWithKey(address, other.empty() ? std::string_view("k") : other)) {
    if (allowed) {
      fuzzCheck(node::carrierAllowed(*keyed), "putting the key in keeps the address allowed");
    }
  }

  const std::string base = node::baseAddress(address);
  fuzzCheck(!base.ends_with('/'), "the base address has no trailing slash");
  const std::string origin = local::originOf(address);
  if (!origin.empty()) {
    // (Not originOf(origin) itself: a host may end in a Unicode blank, which
    // trimming would then drop.)
    fuzzCheck(local::originOf(origin + "/p?q#f") == origin, "path, query and fragment are not part of the origin");
    fuzzCheck(origin.find('@') == std::string::npos, "no user information in an origin");
  }
  (void)local::originIsOurs(address, other, std::string(other));
  (void)local::isLoopbackAddr(address);
  (void)local::hostNamesThisComputer(address);
  (void)local::peerNetwork(address);
  std::string host, port;
  (void)corvel::http::splitHostPort(address, host, port);
  if (corvel::http::httpsOrLoopbackIP(address)) {
    std::string scheme(address.substr(0, address.find("://")));
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    fuzzCheck(scheme == "https" || scheme == "http", "only http and https addresses pass");
  }
  (void)corvel::http::hasUserInfo(address);
  return 0;
}
