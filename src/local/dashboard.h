// The dashboard's address for a browser, and opening it.
#pragma once

#include "http/message.h"

#include <chrono>
#include <stop_token>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "http/http_server.h"
#include "local/embedded_files.h"

namespace local {

// "http://<host>:<port>/" for a listen address; wildcard and empty hosts
// become "localhost".
std::string dashboardURL(const std::string& listenAddr);

// Waits `delay` (so a server started just before has bound its port), logs
// "opening the dashboard at <url>" and starts the browser without waiting.
void openDashboard(const std::string& listenAddr, std::chrono::milliseconds delay = std::chrono::milliseconds(400),
                   std::stop_token stop = {});

// One byte range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n")
// over a file of `size` bytes. No value: no usable range (serve the whole
// file); `satisfiable` false: answer 416.
struct byteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool satisfiable = true;
};
std::optional<byteRange> parseRange(std::string_view header, std::uint64_t size);

// The catch-all route "/": a file of `tree` by its path (ranges and
// If-None-Match honoured; ".../index.html" is redirected to its folder),
// else index.html, so every address the page shows loads it. An empty tree,
// or one without index.html, answers 500 kBundleMissingText. Every answer
// forbids framing by other origins: Content-Security-Policy
// kDashboardFramePolicy and X-Frame-Options DENY.
void serveDashboard(std::span<const embeddedFile> tree, const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);

// serveDashboard over `tree` as a route handler.
corvel::http::Handler dashboardHandler(std::span<const embeddedFile> tree = dashboardBundle());

inline constexpr std::string_view kDashboardFramePolicy = "frame-ancestors 'self'";
inline constexpr std::string_view kBundleMissingText = "dashboard bundle missing from this build";

}  // namespace local
