#include "ocr/ort_handle.h"

#include <string>

namespace ocr {

corvel::Status ortCheck(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) return corvel::ok();
  ortStatus owned(&api, status);
  const char* msg = api.GetErrorMessage(status);
  std::string text = msg != nullptr ? msg : "";
  // Some of the runtime's messages end in a blank or a line feed.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "onnxruntime: unknown error";
  // The runtime has no error code of its own for memory that ran out: its
  // allocators say so in these words, and a refused allocation inside it
  // comes back as the name of the C++ exception.
  if (text.find("Failed to allocate memory") != std::string::npos || text.find("bad_alloc") != std::string::npos) {
    return corvel::fail(corvel::Error::withCause(std::move(text), corvel::errOutOfMemory));
  }
  return corvel::fail(std::move(text));
}

}  // namespace ocr
