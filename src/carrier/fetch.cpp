#include "carrier/fetch.h"

#include <utility>

#include <fmt/format.h>

#include "carrier/url.h"
#include "node/version.h"

namespace node {
namespace {

carrierFetchResult failed(int status, std::string text) { return carrierFetchResult{status, {}, std::move(text)}; }

// The cause of a failed request without the method and address that wrap
// it: 'Get "https://...": x509: ...' gives "x509: ...".
std::string innerCause(const corvel::Error& e) {
  const corvel::Error* inner = &e;
  while (inner->cause() != nullptr) inner = inner->cause();
  return inner->text();
}

}  // namespace

carrierFetcher::carrierFetcher(carrierFetchSettings settings, carrierTestRoute testRoute,
                               std::shared_ptr<corvel::http::Client> client)
    : settings_(settings), testRoute_(std::move(testRoute)), client_(client ? std::move(client) : corvel::http::processClient()) {}

carrierFetchResult carrierFetcher::fetch(std::string_view address) const {
  if (!carrierAllowed(address)) return failed(0, "Comic Vine could not be reached: not a Comic Vine address");

  int status = 0;
  bool answered = false, tooLarge = false;
  std::string body;
  corvel::http::Request req;
  req.url = std::string(address);
  req.headers = {{"User-Agent", fmt::format("Lumora-Corvel/{}", kAgentVersion)}, {"Accept", "application/json"}};
  req.timeout = settings_.timeout;
  req.httpsOnly = true;
  req.caFile = testRoute_.caFile;
  req.connectTo = testRoute_.connectTo;
  // Every hop is checked like the first, and counted.
  req.onRedirect = [max = settings_.maxRedirects](corvel::http::Request& next, const std::string&,
                                                  int hop) -> corvel::Status {
    if (hop > max) return corvel::fail(fmt::format("stopped after {} redirects", max));
    if (!carrierAllowed(next.url)) return corvel::fail("redirected away from Comic Vine");
    return {};
  };
  req.onResponse = [&](int s, const corvel::http::Headers&) -> corvel::Status {
    status = s;
    answered = true;
    return {};
  };
  req.onBody = [&, cap = settings_.maxBody](std::string_view chunk) {
    if (chunk.size() > cap - body.size()) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto res = client_->send(std::move(req));
  if (tooLarge) return failed(status, "Comic Vine's reply was too large to carry");
  if (!res) {
    if (answered) return failed(status, "Comic Vine's reply was cut off");
    if (res.error().is(corvel::http::errTimeout)) return failed(0, "Comic Vine could not be reached: context deadline exceeded");
    return failed(0, "Comic Vine could not be reached: " + innerCause(res.error()));
  }
  return carrierFetchResult{res->status, std::move(body), std::nullopt};
}

}  // namespace node
