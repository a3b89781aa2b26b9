#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Published SHA-256 test vectors (FIPS 180-2 examples and the empty input).
struct Vector {
  const char* name;
  std::string input;
  const char* digest;
};

std::vector<Vector> vectors() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, KnownDigestsInOnePiece) {
  for (const Vector& v : vectors()) {
    platform::sha256Hasher h;
    ASSERT_TRUE(h.ok()) << v.name;
    h.update(v.input);
    EXPECT_EQ(h.hex(), v.digest) << v.name;
  }
}

// The same digests when the data comes in pieces of uneven sizes that cut
// across the 64-byte blocks, empty pieces included.
TEST(Sha256, KnownDigestsInPieces) {
  const std::vector<std::size_t> sizes = {1, 0, 63, 64, 65, 127, 4096, 1, 65536 + 3};
  for (const Vector& v : vectors()) {
    platform::sha256Hasher h;
    std::string_view rest = v.input;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const std::size_t n = std::min(rest.size(), sizes[i % sizes.size()]);
      h.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(h.hex(), v.digest) << v.name;
  }
}

// The digest is given once: a second call has none, and the hasher says so.
TEST(Sha256, DigestOnlyOnce) {
  platform::sha256Hasher h;
  h.update("abc");
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(h.ok());
  h.update("more");
  EXPECT_EQ(h.hex(), "");
}

TEST(HexDigest, LowerCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(platform::hexDigest(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(platform::hexDigest(bytes, 0), "");
}

}  // namespace
