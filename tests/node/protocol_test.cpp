// The heartbeat, claim and result calls against the fake Lumora server, and
// the choice of the heartbeat's LAN address.
#include "node/protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_lumora.h"
#include "support/log_capture.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLatch;
using testsupport::FakeLumora;
using testsupport::FakeLumoraOptions;
using testsupport::FakeTokenPolicy;
using testsupport::LogCapture;

// The endpoint paths relative to the base address. The fake queues answers and records requests
// under these unprefixed paths, even when it serves them under a prefix: requests(kHeartbeat)
// below returns a request whose path starts with "/lumora".
const std::string kHeartbeat = "/api/node/heartbeat";
const std::string kClaim = "/api/node/claim";
const std::string kResult = "/api/node/result";

// A fixed report used twice: once as the payload sent, and once re-encoded as the expected body.
// The heartbeat test can therefore compare the request body byte for byte against
// encodeHeartbeatReport.
heartbeatReport smallReport() {
  heartbeatReport r;
  r.OS = "linux";
  r.AgentVersion = "0.2.2";
  models::AIMachineDevice cpu;
  cpu.Name = "CPU (4 cores)";
  cpu.Provider = "cpu";
  cpu.Kind = "cpu";
  r.Devices = {cpu};
  r.Stats = {3, 1};
  r.TaskEvents = {{"n1", "ocr", true}};
  return r;
}

// Each test starts from this client and copies it to change the time-out, cancel token or body
// cap, so tests never share one client's settings.
serverClient testClient() {
  serverClient c;
  c.timeout = 20s;  // generous: the fake answers at once unless told to hold
  return c;
}

// Every slash at the end is stripped, however many there are, and nothing else changes. The path
// prefix, port and scheme stay as given, and "///" shrinks to an empty string rather than to a
// single slash.
TEST(BaseAddress, RemovesEveryTrailingSlashAndKeepsThePrefix) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://lumora.example", "https://lumora.example"},
      {"https://lumora.example/", "https://lumora.example"},
      {"https://lumora.example/lumora///", "https://lumora.example/lumora"},
      {"http://10.0.0.2:8080/a/b/", "http://10.0.0.2:8080/a/b"},
      {"///", ""},
      {"", ""},
  };
  // The input is streamed into the failure message so that a failing row of the table can be
  // identified.
  for (const auto& c : cases) EXPECT_EQ(baseAddress(c.in), c.want) << c.in;
}

// One heartbeat round trip against a fake that serves under "/lumora", checking both the decoded
// answer and the exact request it received.
TEST(SendHeartbeat, PostsTheReportUnderThePathPrefixWithTokenAndJsonType) {
  FakeLumora fake({.prefix = "/lumora"});
  heartbeatResponse answer;
  answer.MachineID = "m-7";
  nodeDirective n;
  n.NodeID = "n1";
  n.MayServe = true;
  answer.Nodes = {n};
  // The answer is built with the encoder that pairs with sendHeartbeat's decoder, so the equality
  // check below is a full round trip of every field set here.
  fake.enqueue(kHeartbeat, FakeAnswer::json(encodeHeartbeatResponse(answer)));

  // Extra slashes are added and then removed, so the request path below has exactly one slash
  // between the prefix and "api".
  const std::string base = baseAddress(fake.baseUrl() + "///");
  auto got = sendHeartbeat(testClient(), base, fake.token(), smallReport());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, answer);

  auto reqs = fake.requests(kHeartbeat);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/lumora/api/node/heartbeat");
  EXPECT_EQ(reqs[0].header("X-Node-Token"), fake.token());
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, encodeHeartbeatReport(smallReport()));
  // Counting every path, not only the heartbeat's, shows sendHeartbeat made no probe, retry or
  // other request.
  EXPECT_EQ(fake.requests().size(), 1u);
  // The fake records any breach of its expected protocol as a violation; an empty list means none
  // was seen.
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

// A 401 is the one heartbeat status turned into the errNodeUnrecognized sentinel, with a fixed
// text that leaves out the body.
TEST(SendHeartbeat, Status401IsTheNodeUnrecognizedSentinel) {
  FakeLumora fake;
  fake.enqueue(kHeartbeat, FakeAnswer::text(401, "invalid token\n"));
  auto got = sendHeartbeat(testClient(), fake.baseUrl(), fake.token(), smallReport());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errNodeUnrecognized));
  EXPECT_EQ(got.error().text(), "node not recognized by Lumora (401)");
  // Identity survives wrapping; an error with the same text is not it.
  EXPECT_TRUE(corvel::Error::wrap("agent", got.error()).is(errNodeUnrecognized));
  EXPECT_FALSE(corvel::Error("node not recognized by Lumora (401)").is(errNodeUnrecognized));
}

// No answer is queued: the fake rejects "stale-token" by itself because it differs from
// fake.token(). sendHeartbeat still reports the sentinel, and the rejection counts as no protocol
// violation.
TEST(SendHeartbeat, TheFakesOwnTokenRejectionIsASentinelToo) {
  FakeLumora fake({.tokenPolicy = FakeTokenPolicy::rejectQuietly});
  auto got = sendHeartbeat(testClient(), fake.baseUrl(), "stale-token", smallReport());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errNodeUnrecognized));
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

// The error text is "status N: " followed by the body, cut to 512 bytes first and trimmed after
// that.
TEST(SendHeartbeat, OtherStatusesCarryAtMost512BytesOfTheTrimmedBody) {
  // 2 KiB of HTML: white space around it, and blanks right before the cut.
  std::string page = " \n\t<html><body>";
  while (page.size() < 500) page += "Service unavailable. ";
  // The page is cut to exactly 500 bytes so that the position of the 512-byte cut is known.
  page.resize(500);
  // Bytes 500 to 511 are blanks. If the code trimmed before cutting, the three leading bytes would
  // be gone and the cut would land three bytes further on, inside "<p>more", so those blanks would
  // survive into the text.
  page += std::string(12, ' ');  // bytes 500..511: trimmed after the cut
  const std::string rest = "<p>more</p>";
  while (page.size() < 2048) page += rest;
  // This mirrors the expected order. Cut at 512, drop the three leading whitespace bytes, then the
  // trailing blanks, leaving 497 bytes after the "status 500: " prefix.
  std::string wantHead = page.substr(0, 512);
  wantHead = wantHead.substr(3);  // leading " \n\t"
  while (!wantHead.empty() && wantHead.back() == ' ') wantHead.pop_back();

  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Trimming covers \r\n and tabs as well as spaces. An empty body still keeps the space after the
  // colon. 204 counts as a failure for the heartbeat even though it is a 2xx status.
  const Case cases[] = {
      {500, page, "status 500: " + wantHead},
      {503, "  busy \r\n", "status 503: busy"},
      {502, "", "status 502: "},
      {204, "", "status 204: "},
      {404, "404 page not found\n", "status 404: 404 page not found"},
  };
  FakeLumora fake;
  for (const auto& c : cases) {
    FakeAnswer a = FakeAnswer::text(c.status, c.body);
    fake.enqueue(kHeartbeat, a);
    auto got = sendHeartbeat(testClient(), fake.baseUrl(), fake.token(), smallReport());
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().text(), c.want);
    // Whatever the body, the text never exceeds the 12-byte prefix plus 512 bytes.
    EXPECT_LE(got.error().text().size(), std::string("status 500: ").size() + 512);
    EXPECT_FALSE(got.error().is(errNodeUnrecognized));
  }
  // A large error body is not read to its end, which would fail on the cap.
  serverClient capped = testClient();
  // With a 64 KiB cap and a 1 MiB body, reading the whole body would fail on the cap and give a
  // different error. The exact 512 'x' text shows that only the head was read.
  capped.maxBody = 64 * 1024;  // above one read of the transport (16 KiB), far below the body
  fake.enqueue(kHeartbeat, FakeAnswer::text(500, std::string(1 << 20, 'x')));
  auto big = sendHeartbeat(capped, fake.baseUrl(), fake.token(), smallReport());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "status 500: " + std::string(512, 'x'));
}

// When the status is good but the body does not decode, the decoder's message is prefixed with
// "decoding heartbeat: ". An empty body and a truncated one give different messages.
TEST(SendHeartbeat, AGoodStatusWithABadBodyIsADecodingError) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"", "decoding heartbeat: EOF"},
      {R"({"nodes": [)", "decoding heartbeat: unexpected EOF"},
      {R"({"nodes": "n1"})",
       "decoding heartbeat: json: cannot unmarshal string into Go struct field heartbeatResponse.nodes of type "
       "[]main.nodeDirective"},
      {"<html>oops</html>", "decoding heartbeat: invalid character '<' looking for beginning of value"},
  };
  FakeLumora fake;
  for (const auto& c : cases) {
    fake.enqueue(kHeartbeat, FakeAnswer::json(c.body));
    auto got = sendHeartbeat(testClient(), fake.baseUrl(), fake.token(), smallReport());
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.want);
    // cause() being non-null shows the decoder's error is kept as a cause inside the wrapper, not
    // merely copied into the text.
    ASSERT_NE(got.error().cause(), nullptr);  // the decoder's error is wrapped, not flattened
  }
  // An extra key and text after the answer are fine.
  fake.enqueue(kHeartbeat, FakeAnswer::json(R"({"machine_id":"m","brand_new":[1]} {"second":"value"})"));
  auto ok = sendHeartbeat(testClient(), fake.baseUrl(), fake.token(), smallReport());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->MachineID, "m");
}

TEST(SendHeartbeat, TransportFailuresAreTheClientsErrors) {
  // The fake is destroyed at the end of the inner block, so nothing is listening on its port any
  // more when the request below dials it.
  int deadPort;
  {
    FakeLumora gone;
    deadPort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  auto refused = sendHeartbeat(testClient(), dead, "t", smallReport());
  ASSERT_FALSE(refused);
  // rfind with position 0 is a prefix test: the text starts with the method, the quoted URL and
  // "dial tcp".
  EXPECT_EQ(refused.error().text().rfind("Post \"" + dead + "/api/node/heartbeat\": dial tcp", 0), 0u)
      << refused.error().text();

  // An unsupported scheme is rejected by the client itself, and its error names the scheme in
  // quotes.
  auto scheme = sendHeartbeat(testClient(), "ftp://127.0.0.1", "t", smallReport());
  ASSERT_FALSE(scheme);
  EXPECT_NE(scheme.error().text().find("unsupported protocol scheme \"ftp\""), std::string::npos)
      << scheme.error().text();

  FakeLumora fake;
  auto latch = std::make_shared<FakeLatch>();
  // A held answer makes the fake wait on the latch before it replies. Setting it as the default
  // holds every heartbeat request, both the timed-out one and the cancelled one.
  FakeAnswer held = FakeAnswer::json(FakeLumora::minimalHeartbeatAnswer());
  held.hold = latch;
  fake.setDefault(kHeartbeat, held);

  serverClient quick = testClient();
  // 300 ms ends the wait long before the 20 s default, and the result is reported as errTimeout
  // rather than as a status.
  quick.timeout = 300ms;
  auto late = sendHeartbeat(quick, fake.baseUrl(), fake.token(), smallReport());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(corvel::http::errTimeout)) << late.error().text();

  // The token is shared by address, and cancelling it ends the request that is in flight with
  // errCanceled.
  corvel::http::CancelToken cancel;
  serverClient cancellable = testClient();
  cancellable.cancel = &cancel;
  std::jthread canceller([&] {
    if (latch->waitWaiting(2)) cancel.cancel();  // the timed-out request may still be held too
  });
  auto canceled = sendHeartbeat(cancellable, fake.baseUrl(), fake.token(), smallReport());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(corvel::http::errCanceled)) << canceled.error().text();
  // The latch is released so that the answers still held inside the fake stop waiting before the
  // test's objects are torn down.
  latch->release();
}

TEST(SendHeartbeat, ARedirectToAnotherOriginIsATransportErrorNeverARejection) {
  // The other origin would answer the token-less request with 401; the node
  // must never take that for the paired server rejecting its token.
  FakeLumora other({.tokenPolicy = FakeTokenPolicy::rejectQuietly});
  FakeLumora fake;
  // A 307 keeps the method and body, so following it would repost the report to the other origin
  // without the token.
  fake.setDefault(kHeartbeat, FakeAnswer::redirect(307, other.url(kHeartbeat)));
  auto got = sendHeartbeat(testClient(), fake.baseUrl(), fake.token(), smallReport());
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(errNodeUnrecognized));
  EXPECT_EQ(got.error().text(),
            "Post \"" + other.url(kHeartbeat) + "\": redirect to another origin (" + other.origin() + ") refused");
  // The other fake saw no request at all, so the redirect was refused before it was followed, not
  // after a 401 came back.
  EXPECT_EQ(other.count(kHeartbeat), 0u);
  ASSERT_EQ(fake.count(kHeartbeat), 1u);
  // The single request that reached the paired server did carry the token.
  EXPECT_EQ(fake.requests(kHeartbeat)[0].header("X-Node-Token"), fake.token());

  // A claim redirected the same way fails like any failed claim.
  fake.setDefault("/api/node/claim", FakeAnswer::redirect(302, other.url("/api/node/claim?node_id=n1")));
  auto claim = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().text().find("redirect to another origin"), std::string::npos) << claim.error().text();
  EXPECT_EQ(other.requests().size(), 0u);
}

// A redirect to a path on the same origin is followed, and the follow-up request still carries the
// token.
TEST(SendHeartbeat, ARedirectWithinTheSameOriginKeepsTheToken) {
  FakeLumora fake;
  fake.enqueue(kHeartbeat, FakeAnswer::redirect(308, fake.url("/api/node/heartbeat-v2")));
  fake.setDefault("/api/node/heartbeat-v2", FakeAnswer::json(R"({"machine_id":"v2"})"));
  auto got = sendHeartbeat(testClient(), fake.baseUrl(), fake.token(), smallReport());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->MachineID, "v2");
  auto moved = fake.requests("/api/node/heartbeat-v2");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("X-Node-Token"), fake.token());
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(ClaimWork, NoContentIsNoUnitAndOkIsTheDecodedUnit) {
  FakeLumora fake({.prefix = "/lumora"});
  // With nothing queued, the claim is answered at once instead of being held. That empty answer
  // comes back as an engaged expected holding an empty optional, not as an error.
  fake.setClaimHold(0ms);
  auto none = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  claimResponse unit;
  unit.WorkID = "w-9";
  unit.Task = "embed_text";
  unit.TokenIDs = {101, 2023, 102};
  unit.Label = "issue 12";
  // encodeClaimResponse returns a wrapper, and value() unwraps it; the unit is encoded with the
  // encoder that pairs with claimWork's decoder.
  fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unit).value()));
  auto got = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, unit);

  auto reqs = fake.requests(kClaim);
  // Both claims are recorded. Index 1 is the one that received the unit, and both use the same
  // request shape.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/lumora/api/node/claim");
  EXPECT_EQ(reqs[1].query, "node_id=n1");
  EXPECT_EQ(reqs[1].header("X-Node-Token"), fake.token());
  // A claim is a GET with the node id in the query. It has no body and therefore no Content-Type
  // header, unlike the heartbeat and result posts.
  EXPECT_FALSE(reqs[1].hasHeader("Content-Type"));
  EXPECT_TRUE(reqs[1].body.empty());
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(ClaimWork, TheNodeIdIsEscapedForTheQuery) {
  FakeLumora fake;
  fake.setClaimHold(0ms);
  // The id mixes a space, query separators, a slash and a non-ASCII letter, so each escaping rule
  // gets exercised.
  auto got = claimWork(testClient(), fake.baseUrl(), fake.token(), "desk gpu&x=1/é");
  ASSERT_TRUE(got) << got.error().text();
  auto reqs = fake.requests(kClaim);
  ASSERT_EQ(reqs.size(), 1u);
  // The space becomes '+', while '&', '=' and '/' are percent-encoded; 'é' becomes its two UTF-8
  // bytes.
  EXPECT_EQ(reqs[0].query, "node_id=desk+gpu%26x%3D1%2F%C3%A9");
  EXPECT_EQ(reqs[0].param("node_id"), "desk gpu&x=1/é");
  // The fake decodes exactly one parameter equal to the original id, so the "&x=1" inside it did
  // not leak out as a second parameter.
  EXPECT_EQ(reqs[0].params.size(), 1u);
}

// A claim's errors differ from the heartbeat's. Status texts are trimmed at both ends, but decoder
// errors carry no "decoding" prefix, and an empty body yields just "EOF".
TEST(ClaimWork, FailuresAreStatusTextsOrTheDecodersOwnError) {
  FakeLumora fake;
  fake.enqueue(kClaim, FakeAnswer::text(503, "\n  draining, try later  \n"));
  auto busy = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "status 503: draining, try later");

  // A number where a string is expected fails the decode, and the claim as a whole fails rather
  // than returning a partial unit.
  fake.enqueue(kClaim, FakeAnswer::json(R"({"work_id": 5})"));
  auto bad = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal number into Go struct field claimResponse.work_id of type string");

  fake.enqueue(kClaim, FakeAnswer::json(""));
  auto empty = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "EOF");

  // A unit without a work id could never be answered: a failed claim.
  for (const char* body : {"{}", R"({"work_id":"","task":"ocr","image_base64":"aGk="})"}) {
    SCOPED_TRACE(body);
    fake.enqueue(kClaim, FakeAnswer::json(body));
    auto noID = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
    ASSERT_FALSE(noID);
    EXPECT_EQ(noID.error().text(), "claim answer without a work id");
  }

  fake.enqueue(kClaim, FakeAnswer::text(401, "no"));
  auto rejected = claimWork(testClient(), fake.baseUrl(), fake.token(), "n1");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "status 401: no");  // only the heartbeat knows the sentinel
}

// A held no-content claim is ended by cancelling it. waitWaiting(1) makes sure the fake is already
// holding the request before the cancel fires, so the test exercises an in-flight cancel.
TEST(ClaimWork, AHeldClaimEndsAtOnceWhenCancelled) {
  FakeLumora fake;
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::noContent();
  held.hold = latch;
  fake.enqueue(kClaim, held);
  corvel::http::CancelToken cancel;
  serverClient client = testClient();
  client.cancel = &cancel;
  std::jthread canceller([&] {
    if (latch->waitWaiting(1)) cancel.cancel();
  });
  auto got = claimWork(client, fake.baseUrl(), fake.token(), "n1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(corvel::http::errCanceled)) << got.error().text();
  latch->release();
}

// Retries in milliseconds, so that a test of them takes a fraction of a second.
resultRetrySettings quickRetries() { return resultRetrySettings{.firstPause = 1ms, .growth = 2, .budget = 5s}; }

// A 204 to a posted result means taken, and the first attempt is the only one.
TEST(PostResult, SendsTheBodyAndReadsNoTakenAnswer) {
  LogCapture logs;
  FakeLumora fake({.prefix = "/lumora"});
  fake.enqueue(kResult, FakeAnswer::noContent());
  const resultBody body = resultBody::embedding("w1", {0.1f, 1e-7f});
  EXPECT_EQ(postResult(testClient(), fake.baseUrl(), fake.token(), body), resultFate::taken);

  auto reqs = fake.requests(kResult);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/lumora/api/node/result");
  EXPECT_EQ(reqs[0].header("X-Node-Token"), fake.token());
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The floats are written in their shortest form, so 1e-7 stays in exponent form and is not
  // expanded.
  EXPECT_EQ(reqs[0].body, R"({"work_id":"w1","embedding":[0.1,1e-7]})");

  // A large answer to a taken result is not read (the cap would refuse it).
  serverClient capped = testClient();
  // With a 16-byte cap and a 1 MiB success answer, the result is still taken. This shows the
  // answer body is not read after a good status.
  capped.maxBody = 16;
  fake.enqueue(kResult, FakeAnswer::json(std::string(1 << 20, ' ') + "{}"));
  EXPECT_EQ(postResult(capped, fake.baseUrl(), fake.token(),
                       resultBody::error("w2", "bad image: illegal base64 data at input byte 0")),
            resultFate::taken);
  EXPECT_EQ(fake.count(kResult), 2u);
  // Success is silent: only final failures write a log line.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(PostResult, WhatIsTriedAgainAndWhatIsFinal) {
  struct Case {
    std::string name;
    std::vector<FakeAnswer> answers;  // then 200
    std::size_t wantPosts;
    resultFate want;
    std::string wantLog;  // "" when nothing is logged
  };
  // Tries are counted as posts. The "(N tries)" suffix appears only when more than one post was
  // made, as the 409 line without it and the 404 line with "(2 tries)" show.
  const std::vector<Case> cases = {
      {"taken at once", {}, 1, resultFate::taken, ""},
      {"201 is taken", {FakeAnswer::json("{}", 201)}, 1, resultFate::taken, ""},
      {"500s until the server recovers",
       {FakeAnswer::text(500, "boom"), FakeAnswer::text(502, "bad gateway"), FakeAnswer::text(503, "busy")},
       4,
       resultFate::taken,
       ""},
      {"408 and 429 are tried again",
       {FakeAnswer::text(408, "slow"), FakeAnswer::text(429, "too many")},
       3,
       resultFate::taken,
       ""},
      {"a 4xx is final and logged",
       {FakeAnswer::text(409, "  already answered \n")},
       1,
       resultFate::refused,
       "agent: result post failed for \"w1\": status 409: already answered"},
      {"a 401 is final",
       {FakeAnswer::text(401, "unknown token")},
       1,
       resultFate::refused,
       "agent: result post failed for \"w1\": status 401: unknown token"},
      {"a 404 after a 500",
       {FakeAnswer::text(500, "boom"), FakeAnswer::text(404, "no such unit")},
       2,
       resultFate::refused,
       "agent: result post failed for \"w1\": status 404: no such unit (2 tries)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeLumora fake;
    for (const FakeAnswer& a : c.answers) fake.enqueue(kResult, a);
    // {} is an empty stop token, which can never be triggered, so only the settings and the
    // answers decide when retries end.
    const resultFate fate =
        postResult(testClient(), fake.baseUrl(), fake.token(), resultBody::error("w1", "x"), {}, quickRetries());
    EXPECT_EQ(fate, c.want);
    EXPECT_EQ(fake.count(kResult), c.wantPosts);
    // Every retry sends exactly the same body as the first post.
    for (const auto& r : fake.requests(kResult)) EXPECT_EQ(r.body, R"({"work_id":"w1","error":"x"})");
    if (c.wantLog.empty()) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      EXPECT_EQ(logs.lines(), std::vector<std::string>{c.wantLog});
    }
  }
}

// A server that takes the post and never answers: each attempt ends at its
// own time-out and is tried again, and none runs past the budget, however
// long the client's own time-out is.
TEST(PostResult, AHangIsTriedAgainAndNoAttemptOutlastsTheBudget) {
  LogCapture logs;
  FakeLumora fake;
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::noContent();
  held.hold = latch;
  fake.setDefault(kResult, held);
  serverClient client = testClient();
  // A 60 s client time-out leaves the attempt time-out and the budget as the only things that can
  // end the hung posts.
  client.timeout = 60s;
  struct Case {
    std::string name;
    resultRetrySettings retry;
    std::size_t minPosts;
  };
  // In the first case, 200 ms attempts plus growing pauses fit at least three times into 1.5 s. In
  // the second, the 30 s attempt time-out is cut to the 1 s budget, so at least one post is made.
  const Case cases[] = {
      // Attempts of 200 ms in a budget of 1.5 s: the hang is tried again.
      {"short attempts",
       {.firstPause = 10ms, .growth = 2, .budget = 1500ms, .attemptTimeout = 200ms, .lastAttemptRoom = 50ms},
       3},
      // An attempt's own time-out longer than the budget: cut to the budget.
      {"attempts longer than the budget",
       {.firstPause = 10ms, .growth = 2, .budget = 1s, .attemptTimeout = 30s, .lastAttemptRoom = 50ms},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared across cases, so each case counts only the posts it added itself.
    const std::size_t before = fake.count(kResult);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(postResult(client, fake.baseUrl(), fake.token(), resultBody::error("w1", "x"), {}, c.retry),
              resultFate::unsent);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(fake.count(kResult) - before, c.minPosts);
    // Well short of the client's 60 s and of a 30 s attempt.
    EXPECT_LT(took, c.retry.budget + 5s);
  }
  // The held posts are released so that the fake's waiting handlers can finish.
  latch->release();
}

// Retries go on to the end of the budget: a pause that would overrun it is
// cut so that one more attempt starts inside it.
TEST(PostResult, RetriesUseTheWholeBudget) {
  FakeLumora fake;
  fake.setDefault(kResult, FakeAnswer::text(503, "down"));
  // Pauses of 100 ms, then 1 s, then 10 s cut to fit: attempts near 0, 0.1,
  // 1.1 and 1.5 s.
  const resultRetrySettings retry{
      .firstPause = 100ms, .growth = 10, .budget = 1700ms, .attemptTimeout = 1s, .lastAttemptRoom = 100ms};
  LogCapture logs;
  EXPECT_EQ(postResult(testClient(), fake.baseUrl(), fake.token(), resultBody::error("w1", "x"), {}, retry),
            resultFate::unsent);
  const auto reqs = fake.requests(kResult);
  ASSERT_GE(reqs.size(), 4u);
  // If the 10 s pause were dropped instead of cut, the last attempt would come near 1.1 s. A gap
  // of at least 1.3 s between the first and last posts shows the cut pause was used.
  EXPECT_GE(reqs.back().at - reqs.front().at, 1300ms);
}

TEST(PostResult, RetriesEndWithTheBudgetAndTheLastErrorIsLogged) {
  LogCapture logs;
  FakeLumora fake;
  fake.setDefault(kResult, FakeAnswer::text(500, "down"));
  // Pauses of 50, 100, 200 and 400 ms, then what is left of two seconds
  // but the last attempt's room.
  const resultRetrySettings retry{.firstPause = 50ms, .growth = 2, .budget = 2s, .lastAttemptRoom = 200ms};
  EXPECT_EQ(postResult(testClient(), fake.baseUrl(), fake.token(), resultBody::error("w1", "x"), {}, retry),
            resultFate::unsent);
  // The bounds are loose on purpose, because scheduling can shift when each pause ends.
  EXPECT_GE(fake.count(kResult), 2u);
  EXPECT_LE(fake.count(kResult), 8u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("agent: result post failed for \"w1\": ")) << lines[0];
  // The tries in the log line equal the posts the fake counted, so each attempt was counted
  // exactly once.
  EXPECT_TRUE(lines[0].ends_with(fmt::format(" ({} tries)", fake.count(kResult)))) << lines[0];
}

TEST(PostResult, AStopEndsThePausesAtOnce) {
  LogCapture logs;
  FakeLumora fake;
  fake.setDefault(kResult, FakeAnswer::text(503, "busy"));
  std::stop_source stop;
  // An hour's pause: only the stop ends the post.
  const resultRetrySettings retry{.firstPause = 1h, .growth = 2, .budget = 2h};
  std::jthread stopper([&] {
    // The stop is requested only after the fake has seen the first post, so it lands during that
    // attempt or during the pause after it.
    if (fake.waitFor(kResult, 1)) stop.request_stop();
  });
  EXPECT_EQ(
      postResult(testClient(), fake.baseUrl(), fake.token(), resultBody::error("w1", "x"), stop.get_token(), retry),
      resultFate::unsent);
  // Exactly one post was made: the stop ended the pause instead of letting another attempt start.
  EXPECT_EQ(fake.count(kResult), 1u);
  // The stop came in the pause after the 503, or while the attempt was
  // still waiting for it.
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0] == "agent: result post failed for \"w1\": status 503: busy" ||
              lines[0].ends_with("/api/node/result\": context canceled"))
      << lines[0];
}

TEST(PostResult, FailuresAreLogged) {
  LogCapture logs;
  int deadPort;
  {
    FakeLumora gone;
    deadPort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  // One retry after 1 ms, one more when the 1 s pause is cut to the budget
  // less the last attempt's room; then no more room.
  const resultRetrySettings thrice{.firstPause = 1ms, .growth = 1000, .budget = 500ms, .lastAttemptRoom = 100ms};
  // A refused connection gives no status, so it is retried like a 5xx until the budget ends, and
  // the result is unsent.
  EXPECT_EQ(postResult(testClient(), dead, "t", resultBody::error("w1", "x"), {}, thrice), resultFate::unsent);

  FakeLumora fake;
  // A value that cannot be encoded is refused before any request is made; retrying could never
  // help.
  EXPECT_EQ(postResult(testClient(), fake.baseUrl(), fake.token(),
                       resultBody::embedding("w2", {std::numeric_limits<float>::infinity()})),
            resultFate::refused);
  EXPECT_EQ(fake.count(kResult), 0u);  // nothing that cannot be encoded is sent

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // No connection: no answer head, so it was tried again.
  const std::string want1 = "agent: result post failed for \"w1\": Post \"" + dead + "/api/node/result\": dial tcp";
  EXPECT_TRUE(lines[0].starts_with(want1)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(3 tries)")) << lines[0];
  // The encoding error is logged without a tries suffix, because no post was made at all.
  EXPECT_EQ(lines[1], "agent: result post failed for \"w2\": json: unsupported value: +Inf");
}

// 2xx answers and final 4xx answers are not retried, with 408 and 429 as the exceptions. 5xx
// answers and transport errors are retried, and a cancellation is not.
TEST(ResultRetry, TheVerdictOnEachOutcome) {
  struct Case {
    resultAttempt attempt;
    bool retry;
  };
  // This error carries errCanceled as its cause, the way a stopped attempt does, and that is what
  // rules out the retry.
  const corvel::Error canceled = corvel::Error::withCause("Post \"x\": context canceled", corvel::http::errCanceled);
  const Case cases[] = {
      {200, false},
      {204, false},
      {299, false},
      {400, false},
      {404, false},
      {409, false},
      {499, false},
      {500, true},
      {503, true},
      {599, true},
      {std::unexpected(corvel::Error("Post \"x\": dial tcp: connect: connection refused")), true},
      {std::unexpected(corvel::Error("Post \"x\": EOF")), true},
      {408, true},
      {429, true},
      {std::unexpected(canceled), false},
  };
  for (const Case& c : cases) {
    // The trace shows either the status or the error text, depending on which side of the expected
    // value is set.
    SCOPED_TRACE(c.attempt ? std::to_string(*c.attempt) : c.attempt.error().text());
    EXPECT_EQ(resultRetryable(c.attempt), c.retry);
  }
}

// The pause for retry n is firstPause × growth^(n−1). If that would leave less than
// lastAttemptRoom before the budget ends, it is cut to budget − room − spent. A remaining gap of
// zero or less means no retry, and retry 0 gets none either.
TEST(ResultRetry, PausesGrowAndAreCutToTheBudget) {
  const resultRetrySettings defaults;
  EXPECT_EQ(defaults.firstPause, 2s);
  EXPECT_EQ(defaults.growth, 2);
  EXPECT_EQ(defaults.budget, 60s);
  EXPECT_EQ(defaults.attemptTimeout, 20s);
  EXPECT_EQ(defaults.lastAttemptRoom, 1s);
  struct Case {
    int retry;
    std::chrono::milliseconds spent;
    std::optional<std::chrono::milliseconds> want;
  };
  // Worked through: retry 5 after 30 s would be 32 s, but it is cut to 60 − 1 − 30 = 29 s. After
  // 58 s it is cut to 60 − 1 − 58 = 1 s, and after 59 s the gap is 0, so nullopt.
  const Case cases[] = {
      {1, 0ms, 2s},
      {2, 2s, 4s},
      {3, 6s, 8s},
      {4, 14s, 16s},
      {5, 30s, 29s},  // 32 s would pass the minute: cut so that one more attempt fits
      {5, 20s, 32s},
      {6, 0ms, 59s},  // 64 s cut likewise
      {1, 58s, 1s},
      {1, 59s, std::nullopt},  // no room left for an attempt
      {2, 61s, std::nullopt},
      {0, 0ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("retry {} after {} ms", c.retry, c.spent.count()));
    EXPECT_EQ(resultRetryPause(defaults, c.retry, c.spent), c.want);
  }
}

TEST(PostResult, ManyPostsMayRunAtOnce) {
  FakeLumora fake;
  constexpr int kPosts = 8;
  {
    // The jthreads join when the block ends, so all eight posts are finished before they are
    // counted.
    std::vector<std::jthread> posters;
    for (int i = 0; i < kPosts; ++i) {
      // Each thread has its own client and work id, and posts to the same fake at the same time as
      // the others.
      posters.emplace_back([&, i] {
        postResult(testClient(), fake.baseUrl(), fake.token(),
                   resultBody::polygon("w" + std::to_string(i), {{0.5, 0.5}}));
      });
    }
  }
  EXPECT_EQ(fake.count(kResult), static_cast<std::size_t>(kPosts));
  // The fake saw no protocol breach across the concurrent posts.
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(LocalIP, PrefersThePrivateIPv4AddressWhateverTheOrder) {
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  };
  // An address in 10/8, 172.16/12 or 192.168/16 wins wherever it sits in the list. Otherwise, in
  // these cases, the first non-loopback IPv4 address is chosen. Pure IPv6 addresses, loopback
  // addresses and unparsable strings are skipped, and an IPv4-mapped IPv6 address yields its IPv4
  // form.
  const Case cases[] = {
      {{"127.0.0.1", "203.0.113.7", "192.168.1.20"}, "192.168.1.20"},
      {{"192.168.1.20", "203.0.113.7"}, "192.168.1.20"},
      {{"203.0.113.7", "198.51.100.1"}, "203.0.113.7"},
      {{"::1", "fe80::1", "2001:db8::5"}, ""},  // IPv6 only: no address
      {{"127.0.0.1", "127.1.2.3"}, ""},
      {{}, ""},
      {{"2001:db8::5", "::ffff:10.1.2.3"}, "10.1.2.3"},  // IPv4-mapped counts as IPv4
      {{"8.8.8.8", "172.16.0.1"}, "172.16.0.1"},
      {{"172.15.255.255", "172.32.0.1", "172.31.255.254"}, "172.31.255.254"},
      {{"11.0.0.1", "10.255.255.255"}, "10.255.255.255"},
      {{"192.167.1.1", "192.169.1.1"}, "192.167.1.1"},
      {{"not an address", "169.254.3.4"}, "169.254.3.4"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.addrs) joined += a + " ";
    EXPECT_EQ(pickLocalIP(c.addrs), c.want) << joined;
  }
}

TEST(LocalIP, TheMachinesAnswerIsOneOfItsNonLoopbackIPv4Addresses) {
  // The machine's own IPv4 interface addresses, loopback left out. In a
  // private network namespace with only loopback there are none.
  std::vector<std::string> own;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // Entries without an address, and entries that are not IPv4, are left out. This matches
    // localIP, which never answers with IPv6.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
    // The address is converted to host order and its first octet compared with 127, which leaves
    // out the whole loopback block, not only 127.0.0.1.
    if (ntohl(a.s_addr) >> 24 == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    own.emplace_back(buf);
  }
  ::freeifaddrs(list);

  const std::string ip = localIP();
  if (own.empty()) {
    EXPECT_EQ(ip, "");
  } else {
    // Only membership is checked: which of several addresses wins depends on the machine, so the
    // private-first rule is left to the table test above.
    EXPECT_NE(std::find(own.begin(), own.end(), ip), own.end()) << ip;
  }
}

}  // namespace
}  // namespace node
