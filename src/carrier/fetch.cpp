/*
 * Fetches one Comic Vine address for the relay and follows redirects itself instead of leaving
 * them to the HTTP client. carrierFetcher::fetch first rejects any address that carrierAllowed
 * refuses. It then loops: each hop sends a GET with the time still left before one shared
 * deadline, collects the status and body through callbacks, and either returns the answer or
 * checks and follows the redirect. Failures come back as a carrierFetchResult with error text.
 * innerCause strips the wrapping from a transport error so that only its root text is shown.
 */
#include "carrier/fetch.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "carrier/url.h"
#include "node/version.h"

namespace node {
namespace {

// A failure carries no body; callers pass status 0 unless a reply had already begun.
carrierFetchResult failed(int status, std::string text) { return carrierFetchResult{status, {}, std::move(text)}; }

// The cause of a failed request without the method and address that wrap
// it: 'Get "https://...": x509: ...' gives "x509: ...".
std::string innerCause(const corvel::Error& e) {
  // Walks the cause chain to its last link; an error with no cause gives its own text.
  const corvel::Error* inner = &e;
  while (inner->cause() != nullptr) inner = inner->cause();
  return inner->text();
}

}  // namespace

// A given client is used as is; a null one falls back to the process's client.
carrierFetcher::carrierFetcher(carrierFetchSettings settings, carrierTestRoute testRoute,
                               std::shared_ptr<corvel::http::Client> client)
    : settings_(settings), testRoute_(std::move(testRoute)), client_(client ? std::move(client) : corvel::http::processClient()) {}

carrierFetchResult carrierFetcher::fetch(std::string_view address) const {
  if (!carrierAllowed(address)) return failed(0, "Comic Vine could not be reached: not a Comic Vine address");
  // One deadline covers every hop: with the 45 s default, a first hop that takes 40 s leaves 5 s
  // for the next.
  const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
  std::string current(address);
  // Redirects are followed here, hop by hop, so that each is checked like
  // the first address, whatever its scheme, and counted.
  for (int hops = 0;; ++hops) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed fails without sending, using the same text as a client timeout.
    if (left.count() <= 0) return failed(0, "Comic Vine could not be reached: context deadline exceeded");
    int status = 0;
    bool answered = false, tooLarge = false;
    std::string body;
    corvel::http::Request req;
    req.url = current;
    req.headers = {{"User-Agent", fmt::format("Lumora-Corvel/{}", kAgentVersion)}, {"Accept", "application/json"}};
    req.timeout = left;
    // The client hands back redirectUrl instead of following it, so the loop below can count and
    // check each hop.
    req.followRedirects = false;
    req.httpsOnly = true;
    req.caFile = testRoute_.caFile;
    req.connectTo = testRoute_.connectTo;
    // Set once headers arrive, so a later failure reads as a cut-off reply rather than an
    // unreachable host.
    req.onResponse = [&](int s, const corvel::http::Headers&) -> corvel::Status {
      status = s;
      answered = true;
      return {};
    };
    req.onBody = [&, cap = settings_.maxBody](std::string_view chunk) {
      // Compared as room left so the sum never overflows; body never exceeds cap, so the
      // subtraction cannot wrap. With a 16 MiB cap, 16 MiB minus 10 bytes held and a 20-byte
      // chunk, the chunk is refused and the read stops.
      if (chunk.size() > cap - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(chunk);
      return true;
    };

    auto res = client_->send(std::move(req));
    // Checked first, so a body over the cap is reported as too large whatever send returned.
    if (tooLarge) return failed(status, "Comic Vine's reply was too large to carry");
    if (!res) {
      if (answered) return failed(status, "Comic Vine's reply was cut off");
      if (res.error().is(corvel::http::errTimeout)) {
        return failed(0, "Comic Vine could not be reached: context deadline exceeded");
      }
      return failed(0, "Comic Vine could not be reached: " + innerCause(res.error()));
    }
    // A redirect without a Location is an answer like any other.
    if (res->redirectUrl.empty()) return carrierFetchResult{res->status, std::move(body), std::nullopt};
    // With maxRedirects 5, five redirects are followed and the sixth (hops 5) fails.
    if (hops + 1 > settings_.maxRedirects) {
      return failed(0,
                    fmt::format("Comic Vine could not be reached: stopped after {} redirects", settings_.maxRedirects));
    }
    if (!carrierAllowed(res->redirectUrl)) {
      return failed(0, "Comic Vine could not be reached: redirected away from Comic Vine");
    }
    current = std::move(res->redirectUrl);
  }
}

}  // namespace node
