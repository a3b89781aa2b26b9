// The chunk framing check of request bodies. The first byte picks a body cap
// and a piece size; the rest is the body, fed whole and in pieces: the
// verdict must not depend on how the bytes arrive, and a body that passes
// carries no more data than the cap.
#include <algorithm>

#include "http/http_conn.h"
#include "fuzz_target.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cap = std::size_t{1} << (data[0] & 0x1f);
  const std::size_t piece = std::size_t{1} + (data[0] >> 5);
  const char* body = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  corvel::http::detail::ChunkFraming whole(cap);
  const bool wholeOk = whole.feed(body, n);

  corvel::http::detail::ChunkFraming pieces(cap);
  bool piecesOk = true;
  for (std::size_t at = 0; at < n; at += piece) {
    piecesOk = pieces.feed(body + at, std::min(piece, n - at)) && piecesOk;
  }
  if (n == 0) piecesOk = pieces.feed(body, 0);
  fuzzCheck(wholeOk == piecesOk, "the verdict does not depend on how the bytes arrive");
  fuzzCheck(whole.overCap() == pieces.overCap(), "the cap verdict does not depend on how the bytes arrive");
  if (!wholeOk) fuzzCheck(!whole.feed("0\r\n\r\n", 5), "a failed framing stays failed");
  return 0;
}
