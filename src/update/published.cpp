/*
 * Fetches the release manifest and the checksum file, only from addresses that checkUpdateAddress
 * allows, and builds the names of release files. updateRequest carries the time bounds and
 * rechecks every redirect hop; fetchHead keeps at most a size cap of a 200 body.
 * fetchPublishedCorvel reads the manifest's "corvel" object and normalizes its version and base,
 * and fetchSHA256 takes the first field of a checksum file.
 */
#include "update/published.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/json.h"
#include "platform/runtime_names.h"
#include "update/version_order.h"

namespace update {

std::string defaultDownloadBase(std::string_view version) {
  return fmt::format("{}corvel/v{}", kReleaseDownloadLocation, version);
}

std::string updateAsset(std::string_view version) {
  return fmt::format("Lumora-Corvel-{}{}", version, platform::thisRuntimeNames.installerSuffix);
}

corvel::Status checkUpdateAddress(std::string_view url) {
  if (corvel::http::httpsOrLoopbackIP(url)) return corvel::ok();
  return corvel::fail(fmt::format("refusing to fetch {}: updates come over https", corvel::goQuote(url)));
}

corvel::http::Request updateRequest(const std::string& url, const fetchBounds& bounds) {
  corvel::http::Request req;
  req.url = url;
  req.timeout = bounds.deadline;
  req.connectTimeout = bounds.connectTimeout;
  req.stallTimeout = bounds.stallTimeout;
  req.cancel = bounds.cancel;
  // The target of each hop is checked before it is followed, so a redirect cannot move the fetch
  // off https.
  req.onRedirect = [](corvel::http::Request& next, const std::string&, int) { return checkUpdateAddress(next.url); };
  return req;
}

corvel::Result<std::string> fetchHead(const std::string& url, std::size_t limit, const fetchBounds& bounds) {
  if (auto st = checkUpdateAddress(url); !st) return corvel::propagate(st);
  corvel::http::Request req = updateRequest(url, bounds);
  std::string body;
  bool enough = false;
  req.onResponse = [&](int status, const corvel::http::Headers&) -> corvel::Status {
    if (status != 200) return corvel::fail(fmt::format("{} answered {}", url, status));
    return corvel::ok();
  };
  req.onBody = [&](std::string_view chunk) {
    // body never grows past limit, so limit - body.size() does not wrap; a chunk that crosses the
    // cap is cut at it.
    body.append(chunk.substr(0, limit - body.size()));
    enough = body.size() >= limit;
    return !enough;  // what lies beyond the limit is not read
  };
  auto res = corvel::http::send(std::move(req));
  // Returning false from onBody ends the transfer early; when the cap was reached, a failure from
  // send is expected and the capped body is still returned.
  if (!res && !enough) return corvel::propagate(res);
  if (res && res->status != 200) return corvel::fail(fmt::format("{} answered {}", url, res->status));
  return body;
}

corvel::Result<published> fetchPublishedCorvel(const std::string& url, std::size_t limit, const fetchBounds& bounds) {
  auto body = fetchHead(url, limit, bounds);
  if (!body) return corvel::propagate(body);
  auto doc = corvel::json::parseFirst(*body);
  if (!doc) return corvel::propagate(doc);
  // A JSON null is accepted and yields an empty published, as an object without "corvel" does.
  if (!doc->is_object() && !doc->is_null()) {
    return corvel::fail(fmt::format("json: cannot unmarshal {} into the manifest", corvel::json::kindName(*doc)));
  }
  published p;
  const corvel::json::Value* corvelDoc = doc->is_object() ? corvel::json::findField(*doc, "corvel") : nullptr;
  if (corvelDoc != nullptr) {
    if (!corvelDoc->is_object()) {
      return corvel::fail(
          fmt::format("json: cannot unmarshal {} into the manifest's \"corvel\"", corvel::json::kindName(*corvelDoc)));
    }
    if (auto st = corvel::json::readString(*corvelDoc, "latest", p.latest); !st) return corvel::propagate(st);
    if (auto st = corvel::json::readString(*corvelDoc, "download_base", p.base); !st) {
      return corvel::propagate(st);
    }
  }
  p.latest = corvel::trimSpace(p.latest);
  // Only one "v" is dropped: "vv1.2" becomes "v1.2", which the strict version test then rejects.
  if (p.latest.starts_with('v')) p.latest.erase(0, 1);
  p.base = corvel::trimSpace(p.base);
  while (p.base.ends_with('/')) p.base.pop_back();
  if (!p.latest.empty() && !isStrictVersion(p.latest)) {
    return corvel::fail(fmt::format("the published version {} is not a version number", corvel::goQuote(p.latest)));
  }
  // With a named version but no base, files are looked for under the default release location for
  // that version; without a version the base may stay empty.
  if (p.base.empty() && !p.latest.empty()) p.base = defaultDownloadBase(p.latest);
  return p;
}

corvel::Result<std::string> parseChecksum(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::string_view t = text;
  // When the text is all blanks, find_first_not_of gives npos, min clamps it to the size, and t
  // becomes empty.
  t.remove_prefix(std::min(t.size(), t.find_first_not_of(kBlanks)));
  const std::string_view first = t.substr(0, t.find_first_of(kBlanks));
  // Only the length is checked: 64 characters of any kind pass.
  if (first.size() != 64) return corvel::fail("the published checksum is not a sha256");
  return std::string(first);
}

corvel::Result<std::string> fetchSHA256(const std::string& url, const fetchBounds& bounds) {
  auto text = fetchHead(url, 4096, bounds);
  if (!text) return corvel::propagate(text);
  return parseChecksum(*text);
}

}  // namespace update
