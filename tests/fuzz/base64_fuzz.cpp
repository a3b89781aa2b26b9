// Both base64 decoders: a text that decodes is the canonical encoding of what
// it decodes to (strict decoding: no other text may map to the same bytes),
// line breaks aside; an encoding always decodes back.
#include <algorithm>
#include <string>

#include "common/base64.h"
#include "fuzz_target.h"

namespace {

std::string withoutLineBreaks(std::string_view s) {
  std::string out(s);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

void check(std::string_view text, corvel::Result<std::string> (*decode)(std::string_view),
           std::string (*encode)(std::string_view)) {
  if (auto d = decode(text)) {
    fuzzCheck(encode(*d) == withoutLineBreaks(text), "a decoded text is the encoding of its bytes");
  } else {
    fuzzCheck(d.error().text().starts_with("illegal base64 data at input byte "), "decode error form");
  }
  auto back = decode(encode(text));
  fuzzCheck(back && *back == text, "an encoding decodes back");
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  check(text, corvel::base64StdDecode, corvel::base64StdEncode);
  check(text, corvel::base64URLRawDecode, corvel::base64URLRawEncode);
  return 0;
}
