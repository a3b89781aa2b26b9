#include "node/pairing.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"
#include "http/url.h"

using corvel::Error;

namespace node {

corvel::Result<agentConfig> decodePairCode(const std::string& code) {
  auto raw = corvel::base64URLRawDecode(corvel::trimSpace(code));
  if (!raw) return corvel::fail(Error::wrap("bad pair code", raw.error()));
  auto doc = corvel::json::parse(*raw);
  if (!doc) return corvel::fail(Error::wrap("bad pair code payload", doc.error()));
  std::optional<Error> problem;
  agentConfig c = decodeAgentConfig(*doc, &problem);
  if (problem) return corvel::fail(Error::wrap("bad pair code payload", *problem));
  if (c.ServerURL.empty() || c.Token.empty()) return corvel::fail("pair code missing server_url or token");
  return c;
}

corvel::Status checkPairingValues(const std::string& serverURL, const std::string& token) {
  for (unsigned char ch : token) {
    if (ch < 0x20 || ch == 0x7f) return corvel::fail("the pairing token contains control characters");
  }
  bool bad = false;
  for (unsigned char ch : serverURL) {
    if (ch <= 0x20 || ch == 0x7f) bad = true;
  }
  const auto url = corvel::http::parseUrl(serverURL);
  if (bad || !url || (url->scheme != "http" && url->scheme != "https")) {
    return corvel::fail(fmt::format("server_url {} is not an http or https address", corvel::goQuote(serverURL)));
  }
  return {};
}

corvel::Status applyPairing(configStore& store, const std::string& code, const std::string& server,
                            const std::string& token) {
  agentConfig c;
  if (!code.empty()) {
    auto decoded = decodePairCode(code);
    if (!decoded) return corvel::fail(decoded.error());
    c = std::move(*decoded);
  } else if (!server.empty() && !token.empty()) {
    c.ServerURL = server;
    c.Token = token;
  } else if (!server.empty() || !token.empty()) {
    return corvel::fail("--server and --token must be given together (or use --pair)");
  } else {
    return {};
  }
  if (auto st = checkPairingValues(c.ServerURL, c.Token); !st) return st;
  if (auto st = store.save(c); !st) return st;
  corvel::log::logf("paired with {} (saved to {})", corvel::goQuote(c.ServerURL), store.path());
  return {};
}

}  // namespace node
