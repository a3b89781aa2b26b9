// The carrier's Comic Vine client: fetches one address that passed
// carrierAllowed, speaks only https with certificate verification, follows
// at most a few redirects, each checked the same way, and reads at most
// 16 MiB of answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"

namespace node {

// The largest Comic Vine answer carried.
inline constexpr std::size_t kCarrierMaxBody = std::size_t{16} << 20;

struct carrierFetchSettings {
  std::chrono::milliseconds timeout{45000};  // the whole fetch, every hop and the body
  int maxRedirects = 5;
  std::size_t maxBody = kCarrierMaxBody;
};

// For tests only: reach a local stand-in of the Comic Vine host. Never set
// by the program itself.
struct carrierTestRoute {
  std::string caFile;     // the only certificate authority trusted
  std::string connectTo;  // the client's fixed route, e.g. "comicvine.gamespot.com:443:127.0.0.1:8443"
};

struct carrierFetchResult {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::optional<std::string> error;  // the failure text, none on success
};

class carrierFetcher {
 public:
  // Sends through `client`, the process's one when none is given.
  explicit carrierFetcher(carrierFetchSettings settings = {}, carrierTestRoute testRoute = {},
                          std::shared_ptr<corvel::http::Client> client = nullptr);

  // GET the address with the carrier's User-Agent and Accept. Every status
  // is an answer; failures: "the request could not be built", "Comic Vine
  // could not be reached: <cause>" (also for a redirect away from Comic
  // Vine or too many redirects), "Comic Vine's reply was cut off" and
  // "Comic Vine's reply was too large to carry" (these two with the status).
  carrierFetchResult fetch(std::string_view address) const;

 private:
  carrierFetchSettings settings_;
  carrierTestRoute testRoute_;
  std::shared_ptr<corvel::http::Client> client_;
};

}  // namespace node
