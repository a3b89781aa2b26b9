#include "support/comic_vine_standin.h"

#include <utility>

#include "carrier/url.h"
#include "platform/capture.h"

namespace testsupport {

ComicVineStandIn::ComicVineStandIn(int port) {
  const std::string host(node::kComicVineHost);
  auto made =
      platform::runCapture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", dir_.str("key.pem"), "-out", certFile(), "-days", "2", "-subj",
                            "/CN=" + host, "-addext", "subjectAltName=DNS:" + host});
  // If openssl fails, the server is invalid or binding fails, the constructor returns early with
  // no thread started.
  if (!made || made->exitStatus != 0) return;
  server_ = std::make_unique<httplib::SSLServer>(certFile().c_str(), dir_.str("key.pem").c_str());
  if (!server_->is_valid()) return;
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      std::string query;
      if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
      requests_.push_back({req.target, query, req.get_header_value("User-Agent"), req.get_header_value("Accept"),
                           std::chrono::steady_clock::now()});
      // The handler is copied under the lock and run outside it, so setHandler can replace it
      // during a request.
      h = handler_;
    }
    if (h) {
      h(req, res);
    } else {
      res.set_content("{}", "application/json");
    }
  });
  // With port 0, bind_to_any_port returns the chosen port. A failed fixed bind gives -1.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) return;
  // The constructor waits until the server is running, so requests can be sent as soon as it
  // returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ComicVineStandIn::~ComicVineStandIn() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

node::carrierTestRoute ComicVineStandIn::route() const {
  return {certFile(), std::string(node::kComicVineHost) + ":443:127.0.0.1:" + std::to_string(port_)};
}

void ComicVineStandIn::setHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<StandInRequest> ComicVineStandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace testsupport
