// The once-only load of an engine's optional model set (the outline pair,
// the text embedding, the image embedding), with its outcome kept for the
// life of the engine: the first caller runs the load, callers that arrive
// meanwhile wait for it, and every later call returns the same outcome
// without a retry.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"

namespace ocr {

class lazyLoad {
 public:
  template <class Load>
  corvel::Status once(Load&& load) {
    std::call_once(flag_, [&] {
      corvel::Status st = std::forward<Load>(load)();
      if (!st) err_ = st.error();
    });
    if (err_) return std::unexpected(*err_);
    return corvel::ok();
  }

 private:
  std::once_flag flag_;
  std::optional<corvel::Error> err_;  // written once inside call_once, read after it
};

}  // namespace ocr
