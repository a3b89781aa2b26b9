// A local TLS stand-in of the Comic Vine API host for tests: a certificate
// for the host made at test time with the openssl program, and an https
// server on 127.0.0.1 that records each request and answers through a
// scripted handler (200 "{}" when none is set).
//
//   testsupport::ComicVineStandIn cv;
//   node::carrierFetcher f({}, cv.route());
//   f.fetch("https://comicvine.gamespot.com/api/issue/?x=1");
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "carrier/fetch.h"
#include "support/temp_dir.h"

namespace testsupport {

struct StandInRequest {
  std::string target;  // path and raw query as sent
  std::string query;   // the raw query, "" when none
  std::string userAgent, accept;
  std::chrono::steady_clock::time_point at;  // when it arrived
};

class ComicVineStandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // port 0: any free port.
  explicit ComicVineStandIn(int port = 0);
  ~ComicVineStandIn();
  ComicVineStandIn(const ComicVineStandIn&) = delete;
  ComicVineStandIn& operator=(const ComicVineStandIn&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The certificate (also the authority that signed it) and its key.
  std::string certFile() const { return dir_.str("cert.pem"); }
  // The fetch client's test route to this server.
  node::carrierTestRoute route() const;

  void setHandler(Handler h);
  std::vector<StandInRequest> requests() const;

 private:
  TempDir dir_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<StandInRequest> requests_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
