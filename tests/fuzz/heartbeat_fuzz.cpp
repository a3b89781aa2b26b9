// The heartbeat answer: decoded, an answer survives being written out and
// read again unchanged (the tests' fake server writes what the node reads),
// and a failure says what it is.
#include "fuzz_target.h"
#include "node/protocol_records.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  auto a = node::decodeHeartbeatResponse(fuzzText(data, size));
  if (!a) {
    fuzzCheck(!a.error().text().empty(), "a failure has a text");
    return 0;
  }
  auto again = node::decodeHeartbeatResponse(node::encodeHeartbeatResponse(*a));
  fuzzCheck(again.has_value() && *again == *a, "a decoded answer reads back the same");
  return 0;
}
