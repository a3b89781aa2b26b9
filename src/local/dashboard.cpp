/*
 * Turns a server's listen address into a browser URL and, after a wait that a stop can cut short,
 * opens it with the system's default handler.
 */
#include "local/dashboard.h"

#include "common/sleep.h"

#include <thread>

#include "http/http_server.h"
#include "common/log.h"
#include "platform/platform.h"

namespace local {

std::string dashboardURL(const std::string& addr) {
  if (!addr.empty() && addr[0] == ':') return "http://localhost" + addr + "/";
  std::string host;
  std::string port;
  if (!corvel::http::splitHostPort(addr, host, port)) return "http://localhost" + addr + "/";
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + port + "/";
  return "http://" + host + ":" + port + "/";
}

void openDashboard(const std::string& addr, std::chrono::milliseconds delay, std::stop_token stop) {
  // A stop during the wait opens nothing.
  if (!corvel::sleepFor(delay, stop)) return;
  std::string url = dashboardURL(addr);
  corvel::log::logf("opening the dashboard at {}", url);
  platform::openWithDefaultHandler(url);
}

}  // namespace local
