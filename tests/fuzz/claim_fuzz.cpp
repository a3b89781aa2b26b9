// The claim answer, and the page image it carries in base64: decoded, a
// unit survives being written out and read again unchanged.
#include "common/base64.h"
#include "fuzz_target.h"
#include "node/protocol_records.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  auto c = node::decodeClaimResponse(fuzzText(data, size));
  if (!c) {
    fuzzCheck(!c.error().text().empty(), "a failure has a text");
    return 0;
  }
  (void)corvel::base64StdDecode(c->ImageBase64);
  auto text = node::encodeClaimResponse(*c);
  fuzzCheck(text.has_value(), "a decoded unit can be written");
  auto again = node::decodeClaimResponse(*text);
  fuzzCheck(again.has_value() && *again == *c, "a decoded unit reads back the same");
  return 0;
}
