/*
 * Tests for decoding pair codes and for applying pairing values to a node config file.
 * decodePairCode reads a base64 JSON payload and reports failures by a fixed message prefix.
 * applyPairing takes either a code or a server and token pair, prefers the code, checks the values
 * before touching the file, and writes nothing when given nothing. Each ApplyPairing case works in
 * its own temporary directory, so file state never carries over between cases.
 */
#include "node/pairing.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "support/config_file.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;

// Builds a pair code the way decodePairCode expects it: the JSON text in URL-safe base64 with no
// '=' padding.
std::string codeOf(const std::string& json) { return corvel::base64URLRawEncode(json); }

TEST(DecodePairCode, TakesEveryKeyAndIgnoresSurroundingSpace) {
  // Leading spaces and a trailing newline around the code are dropped before decoding.
  auto c = decodePairCode(
      "  " + codeOf(R"({"server_url":"https://l.example","token":"t","library_paths":{"A":"/a"}})") + "\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ServerURL, "https://l.example");
  EXPECT_EQ(c->Token, "t");
  EXPECT_EQ(c->LibraryPaths.at("A"), "/a");
}

TEST(DecodePairCode, Errors) {
  struct Case {
    std::string code;
    std::string wantPrefix;
  };
  // Standard padded base64 must be refused. The assertion below guards the case itself: if the
  // payload length were a multiple of three there would be no '=' and the case would test nothing.
  std::string padded = corvel::base64StdEncode(R"({"server_url":"http://s","token":"tt"})");
  ASSERT_NE(padded.find('='), std::string::npos);
  const Case cases[] = {
      {padded, "bad pair code: illegal base64 data at input byte"},
      {"!!!!", "bad pair code: illegal base64 data at input byte 0"},
      {codeOf("not json"), "bad pair code payload: "},
      {codeOf(R"({"server_url":5,"token":"t"})"), "bad pair code payload: "},
      {codeOf(R"({"server_url":"http://s"})"), "pair code missing server_url or token"},
      {codeOf(R"({"token":"t"})"), "pair code missing server_url or token"},
  };
  for (const auto& c : cases) {
    auto r = decodePairCode(c.code);
    ASSERT_FALSE(r) << c.code;
    // Only the start of the message is compared, because the byte offset and the JSON parser's
    // detail follow the fixed prefix.
    EXPECT_EQ(r.error().text().substr(0, c.wantPrefix.size()), c.wantPrefix) << r.error().text();
  }
}

TEST(ApplyPairing, ServerAndTokenReplaceTheFile) {
  TempDir d;
  std::string path = d.str("node.config");
  // The old file holds library_paths, so the expected output shows that pairing replaces the whole
  // file instead of merging keys into it.
  writeAll(path, R"({"server_url":"http://old","token":"old","library_paths":{"A":"/a"}})");
  ASSERT_TRUE(applyPairing(*std::make_shared<configStore>(path), "", "http://127.0.0.1:9", "T"));
  // The new file is two-space indented JSON with only server_url and token, and no trailing
  // newline.
  EXPECT_EQ(readAll(path), "{\n  \"server_url\": \"http://127.0.0.1:9\",\n  \"token\": \"T\"\n}");
}

TEST(ApplyPairing, CodeWinsOverServerAndToken) {
  TempDir d;
  std::string path = d.str("node.config");
  // The code's server differs from the explicit one, so the loaded URL shows which input won.
  ASSERT_TRUE(applyPairing(*std::make_shared<configStore>(path), codeOf(R"({"server_url":"https://code","token":"c"})"),
                           "http://other", "o"));
  EXPECT_EQ(loadAgentConfig(path).ServerURL, "https://code");
}

TEST(ApplyPairing, NothingGivenDoesNothing) {
  TempDir d;
  std::string path = d.str("node.config");
  ASSERT_TRUE(applyPairing(*std::make_shared<configStore>(path), "", "", ""));
  // With no code, server or token, nothing is written, so the file is never created.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ApplyPairing, RefusalsLeaveTheFileAlone) {
  struct Case {
    std::string code, server, token, want;
  };
  // Cases run in a fixed order of checks. A server without a token, or the reverse, is refused
  // first. A token holding CR LF fails the control-character check. Each bad URL fails one rule: a
  // non-http scheme, no scheme, an empty host, a non-numeric port, or an unclosed IPv6 bracket.
  // The last case shows that a server_url taken from a code passes the same URL check.
  const Case cases[] = {
      {"", "http://x", "", "--server and --token must be given together (or use --pair)"},
      {"", "", "T", "--server and --token must be given together (or use --pair)"},
      {"", "http://x", "T\r\nX-Evil: 1", "the pairing token contains control characters"},
      {"", "file:///etc/passwd", "T", "server_url \"file:///etc/passwd\" is not an http or https address"},
      {"", "lumora.example", "T", "server_url \"lumora.example\" is not an http or https address"},
      {"", "http:///base", "T", "server_url \"http:///base\" is not an http or https address"},
      {"", "http://lumora:80a/", "T", "server_url \"http://lumora:80a/\" is not an http or https address"},
      {"", "https://[::1/", "T", "server_url \"https://[::1/\" is not an http or https address"},
      {codeOf(R"j({"server_url":"javascript:alert(1)","token":"t"})j"), "", "",
       "server_url \"javascript:alert(1)\" is not an http or https address"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.str("node.config");
    const std::string kept = R"({"server_url":"http://kept","token":"k"})";
    writeAll(path, kept);
    auto st = applyPairing(*std::make_shared<configStore>(path), c.code, c.server, c.token);
    ASSERT_FALSE(st) << c.server;
    EXPECT_EQ(st.error().text(), c.want);
    // The file is byte-for-byte unchanged, so every refusal happens before anything is written.
    EXPECT_EQ(readAll(path), kept);
  }
}

TEST(ApplyPairing, AcceptsHttpsAndUpperCaseScheme) {
  for (const char* url : {"https://lumora.example/base/", "HTTP://127.0.0.1:8080"}) {
    // The scheme is matched without regard to case, and a path, a trailing slash or a port are all
    // accepted.
    EXPECT_TRUE(checkPairingValues(url, "tok")) << url;
  }
}

}  // namespace
}  // namespace node
