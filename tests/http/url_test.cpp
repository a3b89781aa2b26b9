#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_client.h"

namespace corvel::http {
namespace {

TEST(ParseUrl, SplitsEveryPart) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostPort;
    bool hasPort;
    const char* port;
    bool hasUserInfo;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", "example.com", false, "", false, "", "", ""},
      {"HTTP://Example.COM:8080/a/b?x=1&y=%20#top", "http", "Example.COM", "Example.COM:8080", true, "8080", false,
       "/a/b", "x=1&y=%20", "top"},
      {"http://127.0.0.1:9/", "http", "127.0.0.1", "127.0.0.1:9", true, "9", false, "/", "", ""},
      {"http://[::1]:8080/p", "http", "::1", "[::1]:8080", true, "8080", false, "/p", "", ""},
      {"http://[fe80::1%25eth0]/", "http", "fe80::1%eth0", "[fe80::1%eth0]", false, "", false, "/", "", ""},
      {"https://host:/x", "https", "host", "host:", true, "", false, "/x", "", ""},
      {"https://user:pa%20ss@host/", "https", "host", "host", false, "", true, "/", "", ""},
      {"https://a@b@host/", "https", "host", "host", false, "", true, "/", "", ""},
      {"https://h%C3%A9.example/", "https", "h\xC3\xA9.example", "h\xC3\xA9.example", false, "", false, "/", "", ""},
      {"https://host?q=a b#f g", "https", "host", "host", false, "", false, "", "q=a b", "f g"},
      {"x-y+z.1://host/", "x-y+z.1", "host", "host", false, "", false, "/", "", ""},
  };
  for (const auto& c : cases) {
    const auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostPort, c.hostPort) << c.text;
    EXPECT_EQ(u->hasPort, c.hasPort) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->hasUserInfo, c.hasUserInfo) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
}

TEST(ParseUrl, OriginAndAuthorityAreAsWritten) {
  const auto u = parseUrl("HTTPS://me@Example.com:8443/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->authority, "me@Example.com:8443");
  EXPECT_EQ(u->origin(), "https://Example.com:8443");
  const auto q = parseUrl("https://host/?");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->hasQuery);
  EXPECT_FALSE(parseUrl("https://host/")->hasQuery);
}

TEST(ParseUrl, RefusesWhatTheServersParserRefuses) {
  for (const char* text : {
           "",
           "host:9000",               // the host read as a scheme: no authority
           "example.com/path",        // no scheme
           "//example.com/path",      // no scheme
           ":x//host",                // empty scheme
           "1http://host/",           // a scheme starts with a letter
           "http:/host/",             // one slash: no authority
           "mailto:me@example.com",   // opaque
           "http:///path",            // no host
           "http://user@/",           // no host
           "http://:8443/",           // a port and no host
           "https://user@:8443/app",  // user information and a port, no host
           "http://[]:80/",           // empty brackets
           "http://host:80a/",        // port not numeric
           "http://[::1/",            // unclosed literal
           "http://[::1]x/",          // junk after the literal
           "http://ho st/",           // a blank in the host
           "http://host/%zz",         // malformed escape in the path
           "http://host/#%",          // malformed escape in the fragment
           "http://h%2Fst/",          // an escape for an ASCII byte in the host
           "http://us er@host/",      // a blank in the user name
           "http://host/\x01",        // control character
           "http://host/\x7f",
       }) {
    EXPECT_FALSE(parseUrl(text)) << '"' << text << '"';
  }
}

// A host never holds a control byte or DEL, written as an escape or raw, in a
// name, an IPv6 zone or beside a port; the same names without the byte parse.
TEST(ParseUrl, RefusesControlAndDeleteBytesInTheHost) {
  struct Case {
    std::string bad, good;
  };
  const Case cases[] = {
      {"http://h%7Fst/", "http://h%C3%A9st/"},
      {"http://h%7fst:8080/", "http://h%c3%a9st:8080/"},
      {"http://host%00/", "http://host/"},
      {"http://%01host/", "http://host/"},
      {"http://ho%1Fst/", "http://host/"},
      {"http://ho%09st/", "http://host/"},
      {"http://ho%0Ast/", "http://host/"},
      {"http://[fe80::1%25en%7F0]:80/", "http://[fe80::1%25en0]:80/"},
      {"http://[fe80::1%25en%000]/", "http://[fe80::1%25en0]/"},
      {"http://[fe80::1%25en%1F0]/", "http://[fe80::1%25en0]/"},
      {std::string("http://h\x7fst/"), "http://hst/"},
      {std::string("http://h\x01st/"), "http://hst/"},
      {std::string("http://h\tst/"), "http://hst/"},
      {std::string("http://[fe80::1%25en\x7f"
                   "0]/"),
       "http://[fe80::1%25en0]/"},
      {std::string("http://host\x00/", 13), "http://host/"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseUrl(c.bad)) << '"' << c.bad << '"';
    EXPECT_TRUE(parseUrl(c.good)) << '"' << c.good << '"';
  }
}

TEST(ParseUrl, HostIsLoopbackIPForLiteralsOnly) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", true},  {"http://127.9.8.7:1/", true},        {"http://[::1]:5/", true},
      {"http://localhost/", false}, {"http://128.0.0.1/", false},         {"http://[::2]/", false},
      {"http://0x7f.1/", false},    {"http://127.0.0.1.example/", false},
  };
  for (const auto& c : cases) {
    const auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->hostIsLoopbackIP(), c.loopback) << c.text;
  }
}

TEST(SchemeOf, ReadsTheSchemeAlone) {
  struct Case {
    const char* text;
    const char* scheme;
  };
  const Case cases[] = {{"HTTP://x", "http"}, {"http:/x", "http"}, {"http:x", "http"},
                        {"https:", "https"},  {"//x", ""},         {"1a:x", ""},
                        {":x", ""},           {"ht tp://x", ""},   {"x", ""}};
  for (const auto& c : cases) EXPECT_EQ(schemeOf(c.text), c.scheme) << c.text;
}

TEST(AddressChecks, HttpsOrLoopbackIP) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/x", true},
      {"HTTPS://example.com", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.5.5.5/", true},
      {"http://[::1]:9/", true},
      {"http://user@127.0.0.1/", true},
      {"http://localhost/", false},  // host names never count
      {"http://example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"https://", false},
      {"https:example.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com\\@evil.example/", false},
      {"https://example.com/\t", false},
      {"https://example.com:port/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(httpsOrLoopbackIP(c.url), c.ok) << c.url;
}

TEST(AddressChecks, HasUserInfoEvenWhenTheAddressDoesNotParse) {
  struct Case {
    const char* url;
    bool userInfo;
  };
  const Case cases[] = {
      {"https://user@host/", true}, {"https://user:pw@host/", true}, {"https://u:p@host:bad/", true},
      {"u:p@host/path", true},      {"https://host/path@x", false},  {"https://host/?q=a@b", false},
      {"https://host#a@b", false},  {"https://host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasUserInfo(c.url), c.userInfo) << c.url;
}

TEST(AddressChecks, AddressFromEnvTellsWhatIsUsedOrIgnored) {
  const auto httpsOnly = [](std::string_view v) -> Status {
    if (httpsOrLoopbackIP(v)) return {};
    return fail("not an https address");
  };
  struct Case {
    const char* value;
    bool used;
    const char* said;
  };
  const Case cases[] = {
      {"https://m.example/x.json", true, "using https://m.example/x.json from M"},
      {"https://u:secret@m.example/", false, "ignoring M: an address with a user name or password is not accepted"},
      {"http://m.example/", false, "ignoring M: not an https address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> said;
    auto got = addressFromEnv("M", c.value, httpsOnly, [&](const std::string& s) { said.push_back(s); });
    EXPECT_EQ(got.has_value(), c.used) << c.value;
    EXPECT_EQ(said, std::vector<std::string>{c.said}) << c.value;
  }
  std::vector<std::string> said;
  EXPECT_FALSE(addressFromEnv("M", "", httpsOnly, [&](const std::string& s) { said.push_back(s); }));
  EXPECT_TRUE(said.empty());
}

// Redirect targets as a Location header names them, read against the
// address that answered.
TEST(ResolveReference, ReadsLocationsAgainstTheAnsweringAddress) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"http://h:8/a/b/c?q=1", "https://o.example/x", "https://o.example/x"},
      {"http://h:8/a/b/c?q=1", "//o.example:9/x", "http://o.example:9/x"},
      {"http://h:8/a/b/c?q=1", "/x/./y/../z?k=v", "http://h:8/x/z?k=v"},
      {"http://h:8/a/b/c?q=1", "d", "http://h:8/a/b/d"},
      {"http://h:8/a/b/c?q=1", "../d/", "http://h:8/a/d/"},
      {"http://h:8/a/b/c?q=1", "../../../../d", "http://h:8/d"},
      {"http://h:8/a/b/c?q=1", "?r=2", "http://h:8/a/b/c?r=2"},
      {"http://h:8/a/b/c?q=1", "", "http://h:8/a/b/c?q=1"},
      {"http://h:8/a/b/c?q=1", "#frag", "http://h:8/a/b/c?q=1"},
      {"http://h:8/a/b/c?q=1", "e#frag", "http://h:8/a/b/e"},
      {"http://h:8/a/b/", ".", "http://h:8/a/b/"},
      {"http://h:8", "e", "http://h:8/e"},
      {"http://[::1]:8/a", "/b", "http://[::1]:8/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveReference(c.base, c.ref).value_or("<none>"), c.want) << c.base << " + " << c.ref;
  }
  EXPECT_FALSE(resolveReference("not a url", "/x"));
}

}  // namespace
}  // namespace corvel::http
