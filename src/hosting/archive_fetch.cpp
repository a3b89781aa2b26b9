/*
 * Downloads a runtime archive into an unnamed temporary file and hashes each body chunk as it is
 * written. checkRuntimeAddress holds the first address and every redirect to https or loopback
 * http. The result carries the open file and its SHA-256 hex digest.
 */
#include "hosting/archive_fetch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "http/http_client.h"
#include "modelfiles/assets.h"
#include "platform/net_address.h"
#include "platform/platform.h"

namespace hosting {
namespace fs = std::filesystem;

// The check itself is corvel::http::httpsOrLoopbackIP; this function only turns a refusal into the
// quoted error text.
corvel::Status checkRuntimeAddress(std::string_view url) {
  auto refuse = [&] {
    return corvel::fail(fmt::format("refusing to download from {}: runtime downloads use https", corvel::goQuote(url)));
  };
  if (!corvel::http::httpsOrLoopbackIP(url)) return refuse();
  return corvel::ok();
}

corvel::Result<fetchedFile> fetchToTempFile(const std::string& address, const fetchSettings& settings,
                                            std::string_view prefix, std::string_view suffix,
                                            const std::function<std::string(int status)>& statusError) {
  if (auto st = checkRuntimeAddress(address); !st) return corvel::propagate(st);

  // An empty tempFolder falls back to the platform's temporary folder, converted from UTF-8.
  fs::path folder = settings.tempFolder.empty() ? corvel::pathFromUtf8(platform::tempDir()) : settings.tempFolder;
  auto temp = platform::openFile::createAnonymous(folder, prefix, suffix);
  if (!temp) return corvel::propagate(temp);

  std::optional<corvel::Error> writeError;
  ocr::sha256Hasher sha;
  // This is checked before any request, so a missing digest fails without network traffic.
  if (!sha.ok()) return corvel::fail("sha256: digest not available");
  corvel::http::Request req;
  req.url = address;
  // The archive's bytes as they are: never decoded on the way.
  req.headers.emplace_back("Accept-Encoding", "identity");
  req.timeout = settings.timeout;
  req.maxBody = static_cast<std::size_t>(settings.maxBytes);
  req.cancel = settings.cancel;
  // Each hop's new URL is checked, so a redirect cannot leave https or loopback http.
  req.onRedirect = [](corvel::http::Request& next, const std::string&, int) { return checkRuntimeAddress(next.url); };
  req.onResponse = [&](int status, const corvel::http::Headers&) -> corvel::Status {
    if (status != 200) return corvel::fail(statusError(status));
    return corvel::ok();
  };
  req.onBody = [&](std::string_view chunk) {
    sha.update(chunk);
    // onBody can only answer false, so the write error is kept here and returned in place of the
    // transport's result.
    if (auto st = temp->writeAll(chunk); !st) {
      writeError = st.error();
      return false;
    }
    return true;
  };
  auto res = corvel::http::send(std::move(req));
  // The write error is looked at first, because it is the cause when the body was stopped.
  if (writeError) return corvel::fail(*writeError);
  if (!res) return corvel::propagate(res);
  // onResponse has seen the status already; this holds for any answer that
  // somehow skipped it.
  if (res->status != 200) return corvel::fail(statusError(res->status));
  fetchedFile file(std::move(*temp));
  file.setSha256(sha.hex());
  return file;
}

}  // namespace hosting
