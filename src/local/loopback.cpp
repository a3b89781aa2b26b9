#include "local/loopback.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/gotext.h"
#include "http/http_server.h"
#include "platform/net_address.h"

namespace local {
namespace {

// A strict IP literal (inet_pton: dotted IPv4 without short forms, or IPv6
// without a zone) that is a loopback address.
bool loopbackLiteral(const std::string& host, bool allowV4, bool allowV6) {
  if (allowV4) {
    if (auto a4 = platform::parseIPv4(host)) return platform::isLoopback(*a4);
  }
  if (allowV6) {
    if (auto a6 = platform::parseIPv6(host)) return platform::isLoopback(*a6);
  }
  return false;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isLoopbackAddr(std::string_view address) {
  std::string host, port;
  if (!corvel::http::splitHostPort(address, host, port)) host = std::string(address);
  if (host.find('\0') != std::string::npos) return false;
  return loopbackLiteral(host, true, true);
}

std::string peerNetwork(std::string_view address) {
  const std::string text(address);
  auto a6 = platform::parseIPv6(text);
  if (!a6 || platform::mappedIPv4(*a6)) return text;
  std::fill(a6->begin() + 8, a6->end(), 0);
  return platform::formatIPv6(*a6) + "/64";
}

bool hostNamesThisComputer(std::string_view host) {
  std::string_view name = host;
  bool bracketed = false;
  if (!name.empty() && name.front() == '[') {
    std::size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    name = name.substr(1, end - 1);
    bracketed = true;
  } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!allDigits(name.substr(colon + 1))) return false;  // also refuses a second colon
    name = name.substr(0, colon);
  }
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (bracketed) return loopbackLiteral(std::string(name), false, true);
  if (corvel::equalFoldASCII(name, "localhost")) return true;
  return loopbackLiteral(std::string(name), true, false);
}

bool hostIsThisComputer(std::string_view host, const std::vector<std::string>& names, int localPort) {
  if (hostNamesThisComputer(host)) return true;
  std::string name, port;
  if (!corvel::http::splitHostPort(host, name, port)) {
    if (host.empty() || host.front() == '[') return false;  // a bracketed host without a port
    name = std::string(host);
    port = "80";
  } else if (!allDigits(port)) {
    return false;
  }
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (localPort > 0 && (port.size() > 5 || std::stoi(port) != localPort)) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return corvel::equalFoldASCII(n, name); });
}

namespace {

// An IP literal in one text form per address (IPv4-mapped as IPv4), or "".
std::string ipKey(const std::string& text) {
  if (auto a4 = platform::parseIPv4(text)) return platform::formatIPv4(*a4);
  auto a6 = platform::parseIPv6(text);
  if (!a6) return "";
  if (auto v4 = platform::mappedIPv4(*a6)) return platform::formatIPv4(*v4);
  return platform::formatIPv6(*a6);
}

}  // namespace

bool peerIsOwnAddress(std::string_view address, const std::vector<std::string>& names) {
  std::string host, port;
  if (!corvel::http::splitHostPort(address, host, port)) host = std::string(address);
  const std::string key = ipKey(host);
  if (key.empty()) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ipKey(n) == key; });
}

ownNames::ownNames(reader quick, reader full, std::chrono::milliseconds refresh)
    : names_(std::make_shared<const std::vector<std::string>>(quick ? quick() : std::vector<std::string>{})) {
  if (!full) return;
  refresher_ = std::jthread([this, full = std::move(full), refresh](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto now = std::make_shared<const std::vector<std::string>>(full());
      std::unique_lock lock(mu_);
      names_ = std::move(now);
      wake_.wait_for(lock, stop, refresh, [] { return false; });
    }
  });
}

ownNames::~ownNames() {
  refresher_.request_stop();
  if (refresher_.joinable()) refresher_.join();
}

std::shared_ptr<const std::vector<std::string>> ownNames::current() const {
  std::lock_guard lock(mu_);
  return names_;
}

const ownNames& machineOwnNames() {
  static ownNames names(platform::machineNamesAndAddresses, [] {
    std::vector<std::string> all = platform::machineNamesAndAddresses();
    if (auto full = platform::canonicalHostName()) all.push_back(std::move(*full));
    return all;
  });
  return names;
}

hostNames machineNames() {
  return [] { return *machineOwnNames().current(); };
}

}  // namespace local
