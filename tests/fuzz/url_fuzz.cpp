// Addresses from outside: the URL parser, the carrier's Comic Vine address
// (the checks around it, the key put into its query), the
// server address and its origin, the relay origin check, and the HTTP
// client's address checks. The input is split at its first NUL byte into an
// address and a second text (a Host header, an origin or a key).
#include <algorithm>
#include <cctype>
#include <string>

#include "http/http_client.h"
#include "http/http_server.h"
#include "http/url.h"
#include "fuzz_target.h"
#include "local/guards.h"
#include "local/loopback.h"
#include "local/relay_origin.h"
#include "carrier/url.h"
#include "node/protocol.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = fuzzText(data, size);
  const std::size_t cut = all.find('\0');
  const std::string_view address = all.substr(0, cut);
  const std::string_view other = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);

  const auto parsed = corvel::http::parseUrl(address);
  if (parsed) {
    fuzzCheck(!parsed->host.empty(), "a parsed address has a host");
    fuzzCheck(!parsed->hasPort || std::all_of(parsed->port.begin(), parsed->port.end(),
                                              [](char ch) { return ch >= '0' && ch <= '9'; }),
              "a port is digits only");
  }
  const bool allowed = node::carrierAllowed(address);
  if (allowed) fuzzCheck(parsed.has_value(), "an allowed address parses");
  if (auto keyed = node::carrierWithKey(address, other.empty() ? std::string_view("k") : other)) {
    if (allowed) {
      fuzzCheck(node::carrierAllowed(*keyed), "putting the key in keeps the address allowed");
    }
  }

  const std::string base = node::baseAddress(address);
  fuzzCheck(!base.ends_with('/'), "the base address has no trailing slash");
  const std::string origin = local::originOf(address);
  if (!origin.empty()) {
    const std::size_t sep = origin.find("://");
    fuzzCheck(sep != std::string::npos && sep > 0, "an origin has a scheme");
    const std::string_view scheme = std::string_view(origin).substr(0, sep);
    const std::string_view host = std::string_view(origin).substr(sep + 3);
    fuzzCheck(std::none_of(scheme.begin(), scheme.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }),
              "the scheme is in lower case");
    fuzzCheck(!host.empty() && host.find_first_of("/?#@") == std::string_view::npos,
              "no path, query, fragment or user information in an origin");
    // Read again through an address with a path, an origin gives itself
    // back (unless its host holds a "%" that the first reading decoded from
    // "%25": it is then read as an escape, as the server's parser does; and
    // not originOf(origin) itself: a host may end in a Unicode blank, which
    // trimming would drop).
    if (host.find('%') == std::string_view::npos) {
      fuzzCheck(local::originOf(origin + "/p?q#f") == origin, "an origin read again gives itself");
    }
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
