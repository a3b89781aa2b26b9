#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/gotext.h"

namespace corvel {
namespace {

struct EncodeCase {
  std::string data;
  const char* std;
  const char* url;
};

TEST(Base64, EncodesStandardPaddedAndURLRaw) {
  const EncodeCase cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff", "////", "____"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64StdEncode(c.data), c.std) << goQuote(c.data);
    EXPECT_EQ(base64URLRawEncode(c.data), c.url) << goQuote(c.data);
    auto s = base64StdDecode(c.std);
    ASSERT_TRUE(s.has_value()) << c.std << ": " << s.error().text();
    EXPECT_EQ(*s, c.data);
    auto u = base64URLRawDecode(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().text();
    EXPECT_EQ(*u, c.data);
  }
}

TEST(Base64, RoundTripsEveryLengthAndSkipsLineBreaks) {
  std::mt19937 rng(12345);
  std::string data;
  for (int len = 0; len <= 70; ++len) {
    auto std = base64StdDecode(base64StdEncode(data));
    ASSERT_TRUE(std.has_value()) << len;
    EXPECT_EQ(*std, data) << len;
    auto url = base64URLRawDecode(base64URLRawEncode(data));
    ASSERT_TRUE(url.has_value()) << len;
    EXPECT_EQ(*url, data) << len;

    // Line breaks anywhere, even inside the padding, are skipped.
    std::string wrapped;
    for (char c : base64StdEncode(data)) {
      wrapped += c;
      if (rng() % 3 == 0) wrapped += (rng() % 2 == 0) ? "\r\n" : "\n";
    }
    auto back = base64StdDecode(wrapped);
    ASSERT_TRUE(back.has_value()) << goQuote(wrapped) << ": " << back.error().text();
    EXPECT_EQ(*back, data);

    data += static_cast<char>(rng() & 0xFF);
  }
}

TEST(Base64, DecodesWithLineBreaks) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case stdCases[] = {
      {"Zm9v\nYmFy\r\n", "foobar"}, {"\r\nZg==", "f"}, {"Zg=\n=", "f"}, {"Zg=\r\n=\n", "f"}, {"\n\n", ""},
  };
  for (const auto& c : stdCases) {
    auto got = base64StdDecode(c.in);
    ASSERT_TRUE(got.has_value()) << goQuote(c.in) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  auto url = base64URLRawDecode("Zm9v\r\nYg\n");
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(*url, "foob");
}

struct BadCase {
  bool url;  // the URL-safe unpadded decoder, else the standard one
  const char* in;
  int offset;
};

// Offsets are those of Go's strict decoders (base64.StdEncoding.Strict(),
// base64.RawURLEncoding.Strict()).
TEST(Base64, RejectsWithGoOffsets) {
  const BadCase cases[] = {
      {false, "Z", 0},   // a single character cannot make a byte
      {false, "Zg", 0},  // missing padding: where the quantum began
      {false, "Zm9vZg", 4},
      {false, "Zm9vYmE", 4},
      {false, "Zg\n", 1},  // the skipped line break still counts in
                           // the offset
      {false, "Zg=", 3},   // "=" alone where "==" is needed: the end
      {false, "Zm9vYg=", 7},
      {false, "Zg=x", 2},  // the second padding character is wrong
      {false, "=", 0},     // padding too early
      {false, "Z===", 1},
      {false, "Zm9v=", 4},
      {false, "Zg==Zg==", 4},  // data after the padding
      {false, "Zm8==", 4},
      {false, "Zh==", 2},  // non-zero bits after the last byte
      {false, "Zm9=", 3},
      {false, "Zm9v!", 4},   // outside the alphabet
      {false, "Zm9v-_", 4},  // URL-safe letters are not standard
      {false, "Zm 9v", 2},   // blanks are not skipped
      {false, "Zm9v\tYmFy", 4},
      {false, "\xffZm9", 0},
      {true, "Z", 0},
      {true, "Zm9vZ", 4},
      {true, "Zg==", 2},  // no padding in this encoding
      {true, "Zm8=", 3},
      {true, "Zm9v+", 4},  // standard letters are not URL-safe
      {true, "Zm9v/", 4},
      {true, "Zh", 0},  // non-zero bits after the last byte
      {true, "Zm9", 2},
      {true, "Zm9v Zg", 4},
  };
  for (const auto& c : cases) {
    auto got = c.url ? base64URLRawDecode(c.in) : base64StdDecode(c.in);
    ASSERT_FALSE(got.has_value()) << goQuote(c.in) << (c.url ? " (url)" : " (std)");
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << goQuote(c.in) << (c.url ? " (url)" : " (std)");
  }
}

}  // namespace
}  // namespace corvel
