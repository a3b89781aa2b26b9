/*
 * Builds the two local HTTP handlers for the carrier. handleCarrier answers any non-POST request
 * with carrierState's snapshot. For a POST it reads the optional "on" and "key" fields, saves them
 * to the configuration first, and only then applies them to carrierState, so the live state never
 * runs ahead of what is stored. handleCarrierShare takes the held key and the paired server from
 * carrierState and POSTs the key to that server, turning the server's answer into a message for
 * the owner. Both handlers capture their shared objects by shared_ptr.
 */
#include "carrier/routes.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/gotext.h"
#include "http/http_client.h"
#include "http/url.h"
#include "common/json.h"
#include "common/log.h"
#include "node/protocol.h"

namespace node {
namespace {

namespace http = corvel::http;

// Where an owner finds a Comic Vine API key.
constexpr std::string_view kKeyPage = "comicvine.gamespot.com/api";
// At most this much of the server's reply text is kept for a 409 message.
constexpr std::size_t kShareAnswerBytes = 2048;

// Used for reads and after a successful POST, so both answer with the same document.
void answerStatus(carrierState& carrier, corvel::http::ServerResponse& res) {
  http::writeJson(res, 200, carrierStatusJson(carrier.snapshot()));
}

// True when sending a secret to `url` would cross the network unprotected:
// an address whose scheme is plain http, followed by a "/" (so "http:/host",
// which the client reads as "http://host", counts too), and whose host is not
// a loopback literal. An address with no "/" there names no host: the
// request fails.
bool clearTextElsewhere(const std::string& url) {
  const std::string scheme = http::schemeOf(url);
  return scheme == "http" && std::string_view(url).substr(scheme.size() + 1).starts_with('/') &&
         !http::httpsOrLoopbackIP(url);
}

}  // namespace

http::Handler handleCarrier(std::shared_ptr<carrierState> carrier, std::shared_ptr<configStore> config) {
  return [carrier, config](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    if (req.method != "POST") return answerStatus(*carrier, res);
    // The size is checked before any parsing.
    if (req.body.size() > kCarrierBodyLimit) return http::plainError(res, 400, "bad request");
    auto doc = corvel::json::parseFirst(req.body);
    if (!doc || !doc->is_object()) return http::plainError(res, 400, "bad request");
    std::optional<bool> on;
    std::optional<std::string> key;
    // An absent field leaves that setting alone; a present field of the wrong type rejects the
    // whole request, and nothing is saved.
    if (const auto* v = corvel::json::findField(*doc, "on")) {
      if (!v->is_boolean()) return http::plainError(res, 400, "bad request");
      on = v->get<bool>();
    }
    if (const auto* v = corvel::json::findField(*doc, "key")) {
      if (!v->is_string()) return http::plainError(res, 400, "bad request");
      // After trimming, an empty key means removal and skips the form check.
      key = corvel::trimSpace(v->get<std::string>());
      if (!key->empty() && !carrierKeyForm(*key)) {
        return http::plainError(
            res, 400,
            fmt::format(
                "That does not look like a Comic Vine API key \xE2\x80\x94 it is 40 letters and numbers, from {}.",
                kKeyPage));
      }
    }
    // Both changes go into one configuration update.
    auto saved = config->update([&](agentConfig& c) {
      if (on) c.CarryComicVine = *on;
      if (key) c.ComicVineKey = *key;
    });
    // When the save fails, nothing changes in memory either.
    if (!saved) return http::plainError(res, 500, "could not save the change");
    if (key) {
      carrier->setKey(*key);
      corvel::log::logf("local: a Comic Vine key was {} on this computer", key->empty() ? "removed" : "saved");
    }
    if (on) {
      // Switching off also cancels a waiting claim through the stored drop function.
      carrier->setOn(*on);
      corvel::log::logf("local: Comic Vine updates switched {} by this computer's owner", *on ? "ON" : "OFF");
    }
    answerStatus(*carrier, res);
  };
}

http::Handler handleCarrierShare(std::shared_ptr<carrierState> carrier, carrierShareSettings settings) {
  return [carrier, settings](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    const std::string key = carrier->getKey();
    if (key.empty()) return http::plainError(res, 409, "There is no Comic Vine key saved on this computer.");
    const std::optional<pairedServer> server = carrier->server();
    if (!server) return http::plainError(res, 409, "This Corvel is not paired with a Lumora yet.");
    http::Request out;
    out.method = "POST";
    out.url = server->base + "/api/node/comicvine-key";
    // Refused before the body with the key is even built.
    if (clearTextElsewhere(out.url)) {
      return http::plainError(res, 409,
                              "This Lumora is reached over plain http on another computer, so the key would cross "
                              "the network unprotected: pair with Lumora's https address to share it.");
    }
    corvel::json::Writer w;
    w.beginObject().field("key", key).endObject();
    out.body = std::move(w).finish().value_or("");
    out.headers = {{"X-Node-Token", server->token}, {"Content-Type", "application/json"}};
    out.sensitiveHeaders = {"X-Node-Token"};
    // The key travels in the body: no redirect may carry it anywhere else.
    out.followRedirects = false;
    out.timeout = settings.timeout;
    int status = 0;
    std::string text;
    out.onResponse = [&](int s, const http::Headers&) -> corvel::Status {
      status = s;
      return corvel::ok();
    };
    out.onBody = [&](std::string_view chunk) {
      // Keeps at most 2048 bytes and stops the read once full: with 2000 held and 100 arriving, 48
      // are appended and false is returned.
      text.append(chunk.substr(0, kShareAnswerBytes - text.size()));
      return text.size() < kShareAnswerBytes;
    };
    // The request ends as soon as the local caller goes away.
    http::CancelToken cancel;
    out.cancel = &cancel;
    bool answered = false;
    {
      // Scoped to the send, so the watch ends while cancel still exists.
      http::onClientGone watch([&cancel] { cancel.cancel(); });
      answered = http::send(std::move(out)).has_value();
    }
    // A failed send still counts as answered once a status arrived, e.g. a reply cut short after
    // its headers.
    if (!answered && status == 0) return http::plainError(res, 502, "Lumora could not be reached.");
    text = corvel::trimSpace(text);
    if (status >= 200 && status <= 299) {
      res.status = 200;
      res.set_content(R"({"saved":true})", "application/json");
      return;
    }
    if (status == 409) {
      // The server's own text is shown only when it is non-empty and not JSON; otherwise the owner
      // gets the sign-in hint.
      return http::plainError(
          res, 409, text.empty() || text.starts_with("{") ? "Sign in to Lumora to finish saving it there." : text);
    }
    if (status == 404 || status == 405) {
      return http::plainError(res, 404,
                              "This Lumora is too old to take the key from Corvel \xE2\x80\x94 update Lumora.");
    }
    // Any other status, e.g. 500, becomes a 502 naming the status and its standard text.
    http::plainError(res, 502, fmt::format("Lumora refused it: {} {}", status, http::statusText(status)));
  };
}

}  // namespace node
