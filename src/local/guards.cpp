#include "local/guards.h"

#include <string>
#include <utility>

#include "common/gotext.h"
#include "http/url.h"
#include "local/loopback.h"

namespace local {
namespace {

// The host (with its port) of a URL reference as the server's URL parser
// reads it, or "" when the text does not parse or names no host. The URL
// type holds that parser; it wants a scheme, which the server's parser does
// not, so:
// - leading white space leaves the parser with neither scheme nor host;
// - a reference without a scheme ("//host:port/...") still has an authority,
//   read here under a stand-in scheme.
std::string hostOfURL(std::string_view text) {
  const std::string_view trimmed = corvel::trimSpaceView(text);
  if (trimmed.empty() || trimmed.data() != text.data()) return "";
  std::string ref(text);
  if (ref.starts_with("//")) ref.insert(0, "x:");
  const auto url = corvel::http::parseUrl(ref);
  return url ? url->hostPort : "";
}

}  // namespace

bool originIsOurs(std::string_view origin, std::string_view host, const std::string& allowed) {
  if (!allowed.empty() && allowed == origin) return true;
  const std::string parsedHost = hostOfURL(origin);
  return !parsedHost.empty() && parsedHost == host;
}

bool originIsOurs(std::string_view origin, std::string_view host, const relayOrigin& relay) {
  return originIsOurs(origin, host, relay.allowedRelayOrigin());
}

bool answerRelayCORS(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res, const std::string& allowed) {
  const std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && origin == allowed) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
  }
  res.set_header("Vary", "Origin");
  if (req.method != "OPTIONS") return false;
  res.status = 204;
  return true;
}

bool fromThisComputer(const corvel::http::ServerRequest& req, const hostNames& names) {
  // Two Host headers leave it open which one names us.
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = req.get_header_value("Host");
  // Loopback first, so the machine's own names and addresses are asked for
  // only when the peer or the Host is none of the loopback ones.
  const bool loopbackPeer = isLoopbackAddr(req.remote_addr);
  if (loopbackPeer && hostNamesThisComputer(host)) return true;
  if (!names) return false;
  const std::vector<std::string> own = names();
  return (loopbackPeer || peerIsOwnAddress(req.remote_addr, own)) && hostIsThisComputer(host, own, req.local_port);
}

bool fromThisComputer(const corvel::http::ServerRequest& req) {
  static const hostNames names = machineNames();
  return fromThisComputer(req, names);
}

bool requireLoopback(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  if (fromThisComputer(req)) return true;
  corvel::http::plainError(res, 403, kLocalOnlyText);
  return false;
}

}  // namespace local
