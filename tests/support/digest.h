// The SHA-256 of some bytes in lower-case hex, through the node's own hasher:
// what a test's fake index or catalog publishes for a file it serves.
#pragma once

#include <string>
#include <string_view>

#include "modelfiles/assets.h"

namespace testsupport {

inline std::string sha256Of(std::string_view data) {
  ocr::sha256Hasher h;
  h.update(data);
  return h.hex();
}

}  // namespace testsupport
