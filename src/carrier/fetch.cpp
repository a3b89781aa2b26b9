#include "carrier/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "carrier/url.h"
#include "node/version.h"

namespace node {
namespace {

using clock = std::chrono::steady_clock;

struct easyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one hop gathers.
struct hopState {
  std::size_t cap = 0;
  int status = 0;
  bool headersDone = false;
  std::string body;
  bool tooLarge = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* hop = static_cast<hopState*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    hop->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    hop->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    if (hop->status >= 200) hop->headersDone = true;
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* hop = static_cast<hopState*>(ud);
  std::size_t len = size * n;
  if (hop->body.size() + len > hop->cap) {
    hop->tooLarge = true;
    return 0;
  }
  hop->body.append(data, len);
  return len;
}

bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

carrierFetchResult failed(int status, std::string text) { return carrierFetchResult{status, {}, std::move(text)}; }

}  // namespace

carrierFetcher::carrierFetcher(carrierFetchSettings settings, carrierTestRoute testRoute)
    : settings_(settings), testRoute_(std::move(testRoute)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

carrierFetchResult carrierFetcher::fetch(std::string_view address) const {
  const clock::time_point deadline = clock::now() + settings_.timeout;
  std::string current(address);
  curlUrl url = parseCarrierUrl(current);
  if (!url) return failed(0, "the request could not be built");
  if (!carrierAllowed(current, url.get()))
    return failed(0, "Comic Vine could not be reached: not a Comic Vine address");

  const std::string userAgent = fmt::format("User-Agent: Lumora-Corvel/{}", kAgentVersion);
  curl_slist* raw = curl_slist_append(nullptr, userAgent.c_str());
  raw = raw == nullptr ? nullptr : curl_slist_append(raw, "Accept: application/json");
  std::unique_ptr<curl_slist, slistDeleter> headers(raw);
  curl_slist* connectTo = nullptr;
  std::unique_ptr<curl_slist, slistDeleter> connectToList;
  if (!testRoute_.connectTo.empty()) {
    connectTo = curl_slist_append(nullptr, testRoute_.connectTo.c_str());
    connectToList.reset(connectTo);
  }
  if (!headers) return failed(0, "the request could not be built");

  for (int hops = 0;; ++hops) {
    std::unique_ptr<CURL, easyDeleter> easy(curl_easy_init());
    if (!easy) return failed(0, "the request could not be built");
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    hopState hop;
    hop.cap = settings_.maxBody;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return failed(0, "Comic Vine could not be reached: context deadline exceeded");

    curl_easy_setopt(e, CURLOPT_CURLU, url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    if (!testRoute_.caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, testRoute_.caFile.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (connectTo != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);

    CURLcode rc = curl_easy_perform(e);
    if (hop.tooLarge) return failed(hop.status, "Comic Vine's reply was too large to carry");
    if (rc != CURLE_OK) {
      if (hop.headersDone) return failed(hop.status, "Comic Vine's reply was cut off");
      std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) cause = "context deadline exceeded";
      return failed(0, "Comic Vine could not be reached: " + cause);
    }
    if (!isRedirect(hop.status)) return carrierFetchResult{hop.status, std::move(hop.body), std::nullopt};

    char* target = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      // A redirect without a Location is an answer like any other.
      return carrierFetchResult{hop.status, std::move(hop.body), std::nullopt};
    }
    if (hops + 1 > settings_.maxRedirects) {
      return failed(0,
                    fmt::format("Comic Vine could not be reached: stopped after {} redirects", settings_.maxRedirects));
    }
    std::string next = target;
    curlUrl nextUrl = parseCarrierUrl(next);
    if (!nextUrl || !carrierAllowed(next, nextUrl.get())) {
      return failed(0, "Comic Vine could not be reached: redirected away from Comic Vine");
    }
    easy.reset();  // before the handle it fetched through goes
    current = std::move(next);
    url = std::move(nextUrl);
  }
}

}  // namespace node
