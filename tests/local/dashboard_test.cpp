#include "local/dashboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/running_server.h"

namespace local {
namespace {

TEST(DashboardURL, Table) {
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {":9000", "http://localhost:9000/"},
      {"0.0.0.0:9000", "http://localhost:9000/"},
      {"[::]:9000", "http://localhost:9000/"},
      {"[::1]:9000", "http://[::1]:9000/"},
      {"192.168.1.20:8080", "http://192.168.1.20:8080/"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/"},
      {"myhost:1", "http://myhost:1/"},
      {"nonsense", "http://localhostnonsense/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboardURL(c.addr), c.want) << c.addr;
}

// A stop during the opener's wait ends it at once and opens nothing, so the
// node's last line is never followed by "opening the dashboard".
TEST(OpenDashboard, AStopDuringTheWaitOpensNothing) {
  testsupport::LogCapture log;
  std::stop_source stop;
  std::jthread opener([&] { openDashboard("127.0.0.1:9", std::chrono::hours(1), stop.get_token()); });
  stop.request_stop();
  opener.join();  // would wait the whole hour if the stop were not seen
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace local

namespace local {
namespace {

using testsupport::Running;

const embeddedFile kTree[] = {
    {"index.html", "<!doctype html><title>page</title>"},
    {"sources.sha256", "0123456789abcdef\n"},
    {"assets/index-abc.js", "console.log(1)"},
    {"assets/style-abc.css", "body{}"},
    {"assets/blob.bin", std::string_view("\x00\x01\x02\xff", 4)},
};

struct Answer {
  int status = 0;
  std::string body, type, location, contentRange, etag;
  std::string framePolicy, frameOptions;
};

Answer get(Running& srv, const std::string& path, httplib::Headers headers = {}) {
  auto cli = srv.client();
  auto res = cli.Get(path, headers);
  if (!res) return {};
  return {res->status,
          res->body,
          res->get_header_value("Content-Type"),
          res->get_header_value("Location"),
          res->get_header_value("Content-Range"),
          res->get_header_value("ETag"),
          res->get_header_value("Content-Security-Policy"),
          res->get_header_value("X-Frame-Options")};
}

TEST(ServeDashboard, FilesByPathElseThePage) {
  Running srv(dashboardHandler(kTree));
  ASSERT_EQ(srv.bindError(), "");
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/", 200, "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/settings/nodes", 200, "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/assets/", 200, "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/assets", 200, "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/style-abc.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/sources.sha256", 200, "0123456789abcdef\n", "text/plain; charset=utf-8"},
      {"/assets/blob.bin", 200, "\x00\x01\x02\xff", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto a = get(srv, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, std::string(c.body, c.path == std::string("/assets/blob.bin") ? 4 : std::strlen(c.body)))
        << c.path;
    EXPECT_EQ(a.type, c.type) << c.path;
  }
}

TEST(ServeDashboard, IndexHtmlRedirectsToItsFolder) {
  Running srv(dashboardHandler(kTree));
  auto a = get(srv, "/index.html");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.location, "/");
}

TEST(ServeDashboard, RangesAndConditionalRequests) {
  Running srv(dashboardHandler(kTree));
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/14"}, {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},    {"bytes=10-99", 206, "g(1)", "bytes 10-13/14"},
      {"bytes=14-", 416, "", "bytes */14"},          {"bytes=0-1,4-5", 200, "console.log(1)", ""},
  };
  for (const auto& c : cases) {
    auto a = get(srv, "/assets/index-abc.js", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.contentRange, c.contentRange) << c.range;
  }
  auto first = get(srv, "/assets/index-abc.js");
  ASSERT_FALSE(first.etag.empty());
  EXPECT_EQ(get(srv, "/assets/index-abc.js", {{"If-None-Match", first.etag}}).status, 304);
  EXPECT_EQ(get(srv, "/assets/index-abc.js", {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_NE(get(srv, "/assets/style-abc.css").etag, first.etag);
  // A range of an older version of the file is not applied.
  EXPECT_EQ(get(srv, "/assets/index-abc.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}).status, 200);
}

// No other site may frame the page: every answer of the dashboard says so,
// whichever way the file is served.
TEST(ServeDashboard, EveryAnswerForbidsFramingByOtherSites) {
  Running srv(dashboardHandler(kTree));
  const std::string etag = get(srv, "/assets/index-abc.js").etag;
  struct Case {
    const char* path;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"/", {}, 200},
      {"/settings/nodes", {}, 200},
      {"/assets/index-abc.js", {}, 200},
      {"/assets/style-abc.css", {}, 200},
      {"/assets/index-abc.js", {{"Range", "bytes=0-1"}}, 206},
      {"/assets/index-abc.js", {{"If-None-Match", etag}}, 304},
      {"/index.html", {}, 301},
  };
  for (const auto& c : cases) {
    auto a = get(srv, c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.framePolicy, "frame-ancestors 'self'") << c.path << " " << c.status;
    EXPECT_EQ(a.frameOptions, "DENY") << c.path << " " << c.status;
  }
}

TEST(ServeDashboard, MissingBundleIs500) {
  const embeddedFile noIndex[] = {{"assets/index-abc.js", "x"}};
  for (auto tree : {std::span<const embeddedFile>{}, std::span<const embeddedFile>(noIndex)}) {
    Running srv(dashboardHandler(tree));
    for (const char* path : {"/", "/nodes"}) {
      auto a = get(srv, path);
      EXPECT_EQ(a.status, 500) << path;
      EXPECT_EQ(a.body, "dashboard bundle missing from this build\n") << path;
      EXPECT_EQ(a.type, "text/plain; charset=utf-8") << path;
    }
  }
}

// The page built into this program: index.html refers to the one script and
// the one stylesheet under assets/ that the tree holds.
TEST(ServeDashboard, CompiledInPageIsWhole) {
  auto tree = dashboardBundle();
  std::string index;
  std::vector<std::string> assets;
  bool digest = false;
  for (const auto& f : tree) {
    if (f.path == "index.html") index = f.bytes;
    if (f.path == "sources.sha256") digest = f.bytes.size() == 65;
    if (f.path.starts_with("assets/")) assets.emplace_back(f.path);
  }
  ASSERT_FALSE(index.empty());
  EXPECT_TRUE(digest);
  ASSERT_EQ(assets.size(), 2u);
  for (const auto& a : assets) {
    EXPECT_NE(index.find("\"./" + a + "\""), std::string::npos) << a;
  }
  EXPECT_NE(index.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(index.find("<title>Lumora Node</title>"), std::string::npos);
  EXPECT_NE(index.find("content=\"#3b82f6\""), std::string::npos);
  EXPECT_NE(index.find("href=\"data:image/svg+xml"), std::string::npos);
}

}  // namespace
}  // namespace local
