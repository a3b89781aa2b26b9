/*
 * Tests carrierFetcher, which fetches one Comic Vine address and reports a status, a body and an
 * optional error text instead of failing. The first group sends real HTTPS requests to cv, a local
 * TLS server whose handler each test sets and whose requests() records what arrived; fetchers
 * built with cv.route() reach it. The second group swaps in ScriptedClient to check how transport
 * failures become error texts and which request options the fetcher sets. In the cases checked, a
 * failure keeps a status only if one had already arrived, and leaves the body empty.
 */
#include "carrier/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/version.h"
#include "support/comic_vine_standin.h"

namespace node {
namespace {

using namespace std::chrono_literals;

// Every address in the cv tests uses this origin, because the fetcher refuses any other host, any
// other scheme and an explicit port; only the paths vary.
const std::string kHost = "https://comicvine.gamespot.com";

struct CarrierFetch : ::testing::Test {
  testsupport::ComicVineStandIn cv;
  // A failed start is fatal here, since every test in this fixture sends its requests through cv.
  void SetUp() override { ASSERT_TRUE(cv.ok()) << "the TLS stand-in did not start"; }
};

TEST_F(CarrierFetch, CarriesEveryStatusWithItsBodyAndSendsOurHeaders) {
  cv.setHandler([](const httplib::Request& req, httplib::Response& res) {
    // One handler serves both paths: the missing path gets a 404 with a JSON error, and any other
    // path gets a 200 whose body holds a NUL byte.
    res.status = req.path == "/api/missing/" ? 404 : 200;
    // The lengths are given explicitly. 3 keeps the NUL in "x\0y", which as a C string would end
    // after one byte. 28 is the length of the error object.
    res.set_content(req.path == "/api/missing/" ? R"({"error":"Object Not Found"})" : "x\0y",
                    req.path == "/api/missing/" ? 28 : 3, "application/json");
  });
  carrierFetcher f({}, cv.route());
  auto got = f.fetch(kHost + "/api/issue/4000-1/?api_key=k&format=json");
  // A non-2xx status is no error to the fetcher: the 404 below comes back with its body, just like
  // this 200.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, std::string("x\0y", 3));
  EXPECT_FALSE(got.error);
  got = f.fetch(kHost + "/api/missing/");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, R"({"error":"Object Not Found"})");
  EXPECT_FALSE(got.error);
  auto seen = cv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/issue/4000-1/?api_key=k&format=json");
  // The fetcher adds both headers itself. The agent string is the fixed prefix followed by
  // kAgentVersion.
  EXPECT_EQ(seen[0].userAgent, std::string("Lumora-Corvel/") + kAgentVersion);
  EXPECT_EQ(seen[0].accept, "application/json");
}

TEST_F(CarrierFetch, BodyCapIsSixteenMebibytesExactly) {
  cv.setHandler([](const httplib::Request& req, httplib::Response& res) {
    // The "/over/" path answers one byte past kCarrierMaxBody, so the two fetches fall on either
    // side of the cap.
    std::size_t n = kCarrierMaxBody + (req.path == "/over/" ? 1 : 0);
    res.status = 203;
    res.set_content(std::string(n, 'b'), "application/json");
  });
  carrierFetcher f({}, cv.route());
  auto exact = f.fetch(kHost + "/exact/");
  EXPECT_EQ(exact.status, 203);
  EXPECT_EQ(exact.body.size(), kCarrierMaxBody);
  EXPECT_FALSE(exact.error);
  auto over = f.fetch(kHost + "/over/");
  // Past the cap, the status that arrived is still reported, but the body is dropped and error
  // says why.
  EXPECT_EQ(over.status, 203);
  EXPECT_EQ(over.body, "");
  EXPECT_EQ(over.error, "Comic Vine's reply was too large to carry");
}

TEST_F(CarrierFetch, RedirectsAreCheckedAndCounted) {
  cv.setHandler([](const httplib::Request& req, httplib::Response& res) {
    // Five redirect kinds: to another host, to the same host with an explicit port, to plain http,
    // back to itself, and one relative hop that ends in a 200.
    if (req.path == "/away/") return res.set_redirect("https://evil.example/api/", 302);
    if (req.path == "/port/") return res.set_redirect("https://comicvine.gamespot.com:443/api/", 301);
    if (req.path == "/plain/") return res.set_redirect("http://comicvine.gamespot.com/api/", 301);
    if (req.path == "/loop/") return res.set_redirect("/loop/", 302);
    if (req.path == "/hop/") return res.set_redirect("/api/final/?a=1", 307);
    res.set_content("final", "application/json");
  });
  carrierFetcher f({.timeout = 45000ms, .maxRedirects = 5}, cv.route());
  auto hop = f.fetch(kHost + "/hop/");
  // The relative 307 is resolved against the current address and followed, so the final answer's
  // status and body come back.
  EXPECT_EQ(hop.status, 200);
  EXPECT_EQ(hop.body, "final");
  EXPECT_FALSE(hop.error);
  for (std::string path : {"/away/", "/port/", "/plain/"}) {
    auto got = f.fetch(kHost + path);
    // Each refused hop ends the fetch with status 0, even though a 3xx arrived: the first address
    // is requested, and the redirect target is not.
    EXPECT_EQ(got.status, 0) << path;
    EXPECT_EQ(got.error, "Comic Vine could not be reached: redirected away from Comic Vine") << path;
  }
  auto start = std::chrono::steady_clock::now();
  auto loop = f.fetch(kHost + "/loop/");
  // The self-redirect must end by counting hops, well before any time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(loop.status, 0);
  EXPECT_EQ(loop.error, "Comic Vine could not be reached: stopped after 5 redirects");
  // 2 for the hop and its target, 1 for each of the three refused hops, and 6 for the loop: the
  // first request plus five followed redirects.
  EXPECT_EQ(cv.requests().size(), 2u + 3u + 6u);
}

TEST_F(CarrierFetch, ARedirectToAnotherSchemeIsRefusedLikeAnotherHost) {
  cv.setHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/ftp/") return res.set_redirect("ftp://evil.example/api/", 302);
    if (req.path == "/file/") return res.set_redirect("file:///etc/passwd", 302);
    res.set_content("final", "application/json");
  });
  carrierFetcher f({}, cv.route());
  for (std::string path : {"/ftp/", "/file/"}) {
    auto got = f.fetch(kHost + path);
    EXPECT_EQ(got.status, 0) << path;
    EXPECT_EQ(got.error, "Comic Vine could not be reached: redirected away from Comic Vine") << path;
  }
  // One request per path: neither the ftp target nor the file target is followed.
  EXPECT_EQ(cv.requests().size(), 2u);
}

TEST_F(CarrierFetch, TlsIsVerified) {
  // Without the stand-in's authority its certificate is not trusted.
  carrierTestRoute untrusted = cv.route();
  // Only caFile differs from cv's route, so the failure can come only from the certificate check.
  untrusted.caFile = "/etc/ssl/certs/ca-certificates.crt";
  auto got = carrierFetcher({}, untrusted).fetch(kHost + "/api/");
  EXPECT_EQ(got.status, 0);
  ASSERT_TRUE(got.error);
  // The rest of the message comes from the TLS layer, so only the prefix is checked.
  EXPECT_TRUE(got.error->starts_with("Comic Vine could not be reached: ")) << *got.error;
  // The handshake fails before any request reaches cv's handler.
  EXPECT_TRUE(cv.requests().empty());
}

TEST_F(CarrierFetch, CutOffAndSlowAnswers) {
  cv.setHandler([](const httplib::Request& req, httplib::Response& res) {
    // 1500 ms is three times the 500 ms timeout used below.
    if (req.path == "/slow/") std::this_thread::sleep_for(1500ms);
    if (req.path == "/cut/") {
      // Promises more than it sends, then closes.
      res.set_content_provider(1000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        sink.write("partial", 7);
        return true;
      });
      return;
    }
    res.set_content("{}", "application/json");
  });
  carrierFetcher f({.timeout = 500ms}, cv.route());
  auto slow = f.fetch(kHost + "/slow/");
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(slow.error, "Comic Vine could not be reached: context deadline exceeded");
  // A fresh fetcher with default settings, so the 500 ms timeout does not apply to the cut-off
  // case.
  auto cut = carrierFetcher({}, cv.route()).fetch(kHost + "/cut/");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.error, "Comic Vine's reply was cut off");
  EXPECT_EQ(cut.body, "");
}

TEST(CarrierFetchRefusal, NeverContactsAnotherHost) {
  carrierFetcher f;
  // A numeric address with a port, plain http to the right host, and text that is not a URL. Each
  // must come back with status 0 and an error.
  for (std::string address : {"https://127.0.0.1:9/api/", "http://comicvine.gamespot.com/api/", "not a url"}) {
    auto got = f.fetch(address);
    EXPECT_EQ(got.status, 0) << address;
    ASSERT_TRUE(got.error) << address;
  }
}

}  // namespace
}  // namespace node

namespace node {
namespace {

// A client that answers from a script and keeps what it was asked.
struct ScriptedClient : corvel::http::Client {
  std::function<corvel::Result<corvel::http::Response>(const corvel::http::Request&)> answer;
  std::vector<corvel::http::Request> seen;
  // Records each request before answering, so the test can check the options the fetcher set even
  // when the answer is a failure.
  corvel::Result<corvel::http::Response> send(corvel::http::Request req) override {
    seen.push_back(req);
    return answer(seen.back());
  }
};

TEST(CarrierFetchFailures, TellTheCauseWithoutMethodOrAddress) {
  const std::string address = "https://comicvine.gamespot.com/api/issue/?x=1";
  // The prefix a transport error carries, naming the method and the quoted address; the fetcher's
  // error text must leave it out.
  const std::string wrap = "Get \"" + address + "\"";
  struct Case {
    const char* name;
    std::function<corvel::Result<corvel::http::Response>(const corvel::http::Request&)> answer;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"transport",
       [&](const corvel::http::Request&) -> corvel::Result<corvel::http::Response> {
         return corvel::fail(corvel::Error::wrap(wrap, corvel::Error("dial tcp: lookup x: no such host")));
       },
       0, "Comic Vine could not be reached: dial tcp: lookup x: no such host"},
      {"refused hop",
       [&](const corvel::http::Request&) -> corvel::Result<corvel::http::Response> {
         // A redirect answer to another host gives status 0: the fetcher refuses the hop instead
         // of reporting the 302.
         return corvel::http::Response{.status = 302, .finalUrl = address, .redirectUrl = "https://evil.example/"};
       },
       0, "Comic Vine could not be reached: redirected away from Comic Vine"},
      {"time-out",
       [&](const corvel::http::Request&) -> corvel::Result<corvel::http::Response> {
         // However long the message is, the errTimeout cause decides the short timeout text.
         return corvel::fail(corvel::Error::withCause(
             wrap + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
             corvel::http::errTimeout));
       },
       0, "Comic Vine could not be reached: context deadline exceeded"},
      {"cut off",
       [&](const corvel::http::Request& r) -> corvel::Result<corvel::http::Response> {
         // The callbacks report a 502 and part of a body before the transport fails. The fetcher
         // keeps that status but drops the partial body.
         EXPECT_TRUE(r.onResponse(502, {}));
         EXPECT_TRUE(r.onBody("par"));
         return corvel::fail(corvel::Error::wrap(wrap, corvel::Error("unexpected EOF")));
       },
       502, "Comic Vine's reply was cut off"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedClient>();
    client->answer = c.answer;
    auto got = carrierFetcher({}, {}, client).fetch(address);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.body, "") << c.name;
    ASSERT_EQ(client->seen.size(), 1u) << c.name;
    // Each request asks for https only and leaves redirects to the fetcher, which checks every hop
    // itself. The address is passed on unchanged.
    EXPECT_TRUE(client->seen[0].httpsOnly) << c.name;
    EXPECT_FALSE(client->seen[0].followRedirects) << c.name;
    EXPECT_EQ(client->seen[0].url, address) << c.name;
  }
}

TEST(CarrierFetchFailures, ARefusedAddressNeverReachesTheClient) {
  auto client = std::make_shared<ScriptedClient>();
  client->answer = [](const corvel::http::Request&) -> corvel::Result<corvel::http::Response> {
    return corvel::http::Response{.status = 200};
  };
  // Even the default port, written out, is refused before the client is called.
  auto got = carrierFetcher({}, {}, client).fetch("https://comicvine.gamespot.com:443/api/");
  EXPECT_EQ(got.error, "Comic Vine could not be reached: not a Comic Vine address");
  EXPECT_TRUE(client->seen.empty());
}

}  // namespace
}  // namespace node
