/*
 * Tests the request and response message types on their own and then through a live server. The
 * first tests build ServerRequest and ServerResponse values directly and check header lookup,
 * refusal of fields holding line breaks, the body and provider setters, redirect codes and query
 * parameters. The ServerEdge tests start a Running server, send requests with its client, and
 * check both what the handler saw and what came back. The handler runs on a server thread and
 * publishes what it saw under a mutex, and the test reads that only after the client call has
 * returned.
 */
#include "http/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/running_server.h"

namespace corvel::http {
namespace {

using ::testing::ElementsAre;
using testsupport::Running;

// Gathers every value stored under name, in stored order, via equal_range. The name match ignores
// case, as the "x-FORWARDED-for" lookup below shows, and an absent name yields an empty vector.
std::vector<std::string> valuesOf(const HeaderFields& h, std::string_view name) {
  std::vector<std::string> out;
  auto [from, to] = h.equal_range(name);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

TEST(Message, HeaderNamesAreLookedUpWhateverTheirCase) {
  ServerRequest req;
  req.set_header("Content-Type", "text/plain");
  req.set_header("x-forwarded-for", "a");
  req.set_header("X-Forwarded-For", "b");
  // Each row gives the name looked up, whether it is present, its first value and its value count.
  // Only case may differ: a prefix, a trailing space or an empty name finds nothing, and the
  // repeated field reports "a" with count 2.
  struct Case {
    std::string name;
    bool has;
    std::string first;
    std::size_t count;
  } cases[] = {
      {"content-type", true, "text/plain", 1}, {"CONTENT-TYPE", true, "text/plain", 1},
      {"X-FORWARDED-FOR", true, "a", 2},       {"Content-Typ", false, "", 0},
      {"Content-Type ", false, "", 0},         {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(req.has_header(c.name), c.has);
    EXPECT_EQ(req.get_header_value(c.name), c.first);
    EXPECT_EQ(req.get_header_value_count(c.name), c.count);
  }
  // Repeated fields keep the order they were added in.
  EXPECT_THAT(valuesOf(req.headers, "x-FORWARDED-for"), ElementsAre("a", "b"));
}

// A CR or LF anywhere in a name or value would end the field line early, so such a field is not
// stored at all. Each row is checked on both a request and a response.
TEST(Message, FieldsHoldingLineBreaksAreDropped) {
  struct Case {
    std::string name, value;
    bool kept;
  } cases[] = {
      {"X-A", "plain", true},      {"X-A", "one\r\nSet-Cookie: evil=1", false}, {"X-A", "one\nevil", false},
      {"X-A", "one\revil", false}, {"X-A\r\nSet-Cookie", "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ServerRequest req;
    req.set_header(c.name, c.value);
    EXPECT_EQ(req.headers.size(), c.kept ? 1u : 0u);
    ServerResponse res;
    res.set_header(c.name, c.value);
    EXPECT_EQ(res.headers.size(), c.kept ? 1u : 0u);
  }
  // A redirect target holding a line break is refused whole: no Location field is set, and the
  // status keeps its initial -1.
  ServerResponse res;
  res.set_redirect("/next\r\nSet-Cookie: evil=1", 301);
  EXPECT_FALSE(res.has_header("Location"));
  EXPECT_EQ(res.status, -1);
}

TEST(Message, ContentReplacesItsTypeAndKeepsOtherFields) {
  ServerResponse res;
  res.set_header("Access-Control-Allow-Origin", "http://localhost:9000");
  res.set_content("{}", "application/json");
  res.set_content("hello", "text/plain");
  EXPECT_EQ(res.body, "hello");
  EXPECT_THAT(valuesOf(res.headers, "content-type"), ElementsAre("text/plain"));
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "http://localhost:9000");

  // The NUL in the middle means the pointer-and-length overload must keep all three bytes rather
  // than stop at the first '\0'.
  const char bytes[] = {'a', '\0', 'b'};
  res.set_content(bytes, sizeof(bytes), "application/octet-stream");
  EXPECT_EQ(res.body, std::string(bytes, sizeof(bytes)));
  EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
}

// Only one provider kind is held at a time, so setting either clears the other. A sized provider
// of length 0 stores no callback and leaves content_length at 0.
TEST(Message, ProvidersReplaceEachOther) {
  ServerResponse res;
  res.set_chunked_content_provider("text/plain", [](std::size_t, DataSink&) { return true; });
  ASSERT_TRUE(res.chunked_provider);
  res.set_content_provider(10, "image/png", [](std::size_t, std::size_t, DataSink&) { return true; });
  EXPECT_TRUE(res.provider);
  EXPECT_FALSE(res.chunked_provider);
  EXPECT_EQ(res.content_length, 10u);
  EXPECT_EQ(res.get_header_value("Content-Type"), "image/png");
  // No body at all: nothing to call.
  res.set_content_provider(0, "image/png", [](std::size_t, std::size_t, DataSink&) { return true; });
  EXPECT_FALSE(res.provider);
  EXPECT_EQ(res.content_length, 0u);
  res.set_chunked_content_provider("text/plain", [](std::size_t, DataSink&) { return true; });
  EXPECT_FALSE(res.provider);
  EXPECT_TRUE(res.chunked_provider);
}

TEST(Message, RedirectStatus) {
  struct Case {
    int given, want;
  } cases[] = {{301, 301}, {307, 307}, {399, 399}, {300, 300}, {200, 302}, {400, 302}, {299, 302}};
  // Codes 300 to 399 are kept as given. Anything outside that range, such as 200, 299 or 400,
  // becomes 302, and Location is set in every case.
  for (const auto& c : cases) {
    ServerResponse res;
    res.set_redirect("/there", c.given);
    EXPECT_EQ(res.status, c.want) << c.given;
    EXPECT_EQ(res.get_header_value("Location"), "/there");
  }
}

// Repeated keys are kept, and get_param_value returns the first one ("1" of "1", "2"). An empty
// value still counts as present, keys match case exactly unlike header names, and a missing key
// gives "".
TEST(Message, QueryParamsGiveTheirFirstValue) {
  ServerRequest req;
  req.params = {{"a", "1"}, {"a", "2"}, {"b", ""}};
  EXPECT_TRUE(req.has_param("a"));
  EXPECT_EQ(req.get_param_value("a"), "1");
  EXPECT_TRUE(req.has_param("b"));
  EXPECT_EQ(req.get_param_value("b"), "");
  EXPECT_FALSE(req.has_param("A"));
  EXPECT_EQ(req.get_param_value("c"), "");
}

// What a handler saw of a request that came over the wire.
struct Seen {
  std::string method, target, path, remoteAddr, localAddr, mixed;
  int remotePort = 0, localPort = 0;
  std::vector<std::string> a, remoteFields, localPortFields;
  std::string b;
};

TEST(ServerEdge, HandlersSeeTheRequestAsTheClientSentIt) {
  std::mutex mu;
  std::optional<Seen> seen;
  // Fills a local Seen first and moves it into seen only while holding mu, so the test thread
  // never reads a half-filled value.
  Running srv([&](const ServerRequest& req, ServerResponse& res) {
    Seen s;
    s.method = req.method;
    s.target = req.target;
    s.path = req.path;
    s.remoteAddr = req.remote_addr;
    s.remotePort = req.remote_port;
    s.localAddr = req.local_addr;
    s.localPort = req.local_port;
    s.mixed = req.get_header_value("x-mixed-case");
    for (auto [it, end] = req.params.equal_range("a"); it != end; ++it) s.a.push_back(it->second);
    s.b = req.get_param_value("b");
    // Exactly one value here means the client's own field arrived and the server added no field
    // under that name.
    s.remoteFields = valuesOf(req.headers, "REMOTE_ADDR");
    s.localPortFields = valuesOf(req.headers, "LOCAL_PORT");
    {
      std::lock_guard lock(mu);
      seen = std::move(s);
    }
    res.set_content("ok", "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();
  // A client may send fields named like the connection's ends; they are its
  // own and reach the handler once, unchanged.
  auto res =
      cli.Get("/some/p%20ath?a=1&a=2&b=x%20y", httplib::Headers{{"X-MiXeD-Case", "v"}, {"REMOTE_ADDR", "203.0.113.9"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->target, "/some/p%20ath?a=1&a=2&b=x%20y");
  // The path is percent-decoded ("%20" becomes a space), while target keeps the bytes as sent.
  EXPECT_EQ(seen->path, "/some/p ath");
  EXPECT_THAT(seen->a, ElementsAre("1", "2"));
  EXPECT_EQ(seen->b, "x y");
  EXPECT_EQ(seen->mixed, "v");
  // The address and ports come from the socket, not from the client's REMOTE_ADDR field.
  EXPECT_EQ(seen->remoteAddr, "127.0.0.1");
  EXPECT_GT(seen->remotePort, 0);
  EXPECT_EQ(seen->localAddr, "127.0.0.1");
  EXPECT_EQ(seen->localPort, srv.port());
  EXPECT_THAT(seen->remoteFields, ElementsAre("203.0.113.9"));
  EXPECT_TRUE(seen->localPortFields.empty());
}

TEST(ServerEdge, StreamedAnswersArriveWhole) {
  // Byte i is 'a' + i % 26, so byte 27 is 'b'. Any chunk sent from a wrong offset changes the
  // content and fails the comparison.
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Running srv([&big](const ServerRequest& req, ServerResponse& res) {
    res.status = 200;
    res.set_header("X-Repeated", "1");
    res.set_header("X-Repeated", "2");
    if (req.path == "/sized") {
      // At most 1000 bytes a call: the server must call again from the
      // right offset.
      res.set_content_provider(
          big.size(), "text/plain", [&big](std::size_t offset, std::size_t length, DataSink& sink) {
            // Sends the smallest of the asked length, 1000 and what remains; at offset 99500 that
            // is 500 bytes. A failed write returns false to the server.
            return sink.write(big.data() + offset, std::min<std::size_t>({length, 1000, big.size() - offset}));
          });
    } else {
      // Each call gets the count of bytes already sent and writes the part that begins there.
      // Offset 0 gives "first,", 6 gives "second," and 13 gives "third" followed by done(); any
      // other offset matches no part and returns false.
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, DataSink& sink) {
        const std::string parts[] = {"first,", "second,", "third"};
        std::size_t at = 0;
        for (const auto& p : parts) {
          if (offset == at) {
            if (!sink.write(p.data(), p.size())) return false;
            // Comparing addresses tells the last part from the others.
            if (&p == &parts[2]) sink.done();
            return true;
          }
          at += p.size();
        }
        return false;
      });
    }
  });
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();
  auto sized = cli.Get("/sized");
  ASSERT_TRUE(sized) << httplib::to_string(sized.error());
  EXPECT_EQ(sized->status, 200);
  EXPECT_EQ(sized->get_header_value("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(sized->body == big) << "body of " << sized->body.size() << " bytes differs";
  EXPECT_EQ(sized->get_header_value_count("Content-Type"), 1u);
  auto chunked = cli.Get("/chunked");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->body, "first,second,third");
  // Without a known size the answer is framed as chunked, and both X-Repeated fields set by the
  // handler survive.
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->get_header_value_count("X-Repeated"), 2u);
  EXPECT_EQ(chunked->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(chunked->get_header_value_count("Content-Type"), 1u);
}

}  // namespace
}  // namespace corvel::http
