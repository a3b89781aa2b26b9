#include "local/relay_origin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace local {
namespace {

TEST(OriginOf, Table) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      // Full addresses: path, query, fragment and user information dropped.
      {"https://lumora.example", "https://lumora.example"},
      {"HTTP://Example.com:8080/path/", "http://Example.com:8080"},
      {"https://lumora.example/", "https://lumora.example"},
      {" \thttps://lumora.example/app?x=1#top \n", "https://lumora.example"},
      {"https://lumora.example?x=1", "https://lumora.example"},
      {"https://user:secret@lumora.example:8443/x", "https://lumora.example:8443"},
      {"https://user@lumora.example", "https://lumora.example"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://host:", "http://host:"},  // an empty port is allowed and kept as written
      // Not a full URL.
      {"", ""},
      {"   \t\n", ""},
      {"host:9000", ""},  // "host" reads as the scheme, no host follows
      {"localhost:9000", ""},
      {"127.0.0.1:9000", ""},
      {"lumora.example", ""},
      {"//lumora.example/x", ""},  // no scheme
      {"://lumora.example", ""},   // missing scheme
      {"http://", ""},
      {"http:///path", ""},
      {"mailto:owner@lumora.example", ""},
      // Unparsable.
      {"http://lumora.example:80a", ""},
      {"http://lumora example", ""},
      {"http://lumora.example/%zz", ""},
      {"http://lumora.example/#%zz", ""},
      {"http://ex%41mple.com", ""},  // a host escape may not stand for ASCII
      {"http://us er@lumora.example", ""},
      {"http://lumora.example\t/x", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.address), c.want) << '"' << c.address << '"';
}

TEST(RelayOrigin, EmptyUntilStoredAndReplacedWhole) {
  relayOrigin r;
  EXPECT_EQ(r.allowedRelayOrigin(), "");
  r.setRelayOrigin("https://lumora.example/some/path/");
  EXPECT_EQ(r.allowedRelayOrigin(), "https://lumora.example");
  r.setRelayOrigin("http://127.0.0.1:8080");
  EXPECT_EQ(r.allowedRelayOrigin(), "http://127.0.0.1:8080");
  r.setRelayOrigin("");  // unpaired: no origin allowed
  EXPECT_EQ(r.allowedRelayOrigin(), "");
  r.setRelayOrigin("lumora.example:443");  // not a full URL allows none either
  EXPECT_EQ(r.allowedRelayOrigin(), "");
}

// Readers see either the old or the new value, never a mix (and the sanitizer
// builds see no race).
TEST(RelayOrigin, ConcurrentReadersSeeWholeValues) {
  relayOrigin r;
  const std::string a = "https://a.lumora.example", b = "http://second-server.example:8080";
  std::atomic<bool> bad{false};
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested() && i < 20000; ++i) r.setRelayOrigin(i % 2 ? a + "/x" : b + "/y");
  });
  for (int i = 0; i < 20000; ++i) {
    std::string got = r.allowedRelayOrigin();
    if (!got.empty() && got != a && got != b) bad = true;
  }
  writer.request_stop();
  writer.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace local
