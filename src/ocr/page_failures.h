// The steps of one page's reading that did not run as they should: a model
// run that failed, an output of the wrong shape, a map over the pixel budget,
// memory that could not be had. Page OCR gathers them so that a page read in
// part, or not at all, is answered with an error instead of as a page without
// text; the steps themselves keep returning what they could read.
//
// The gathering is per thread, like the run timings: page OCR installs a
// collector for the page it reads (scopedPageFailures), each step notes its
// failure with notePageFailure, and a step run without a collector (region
// detection for /detect, a test calling one step) notes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ocr {

struct pageFailures {
  std::vector<std::string> items;  // one sentence per failed step, in the order they failed

  bool empty() const { return items.empty(); }
  // "ocr: " followed by the first few sentences joined with "; ", and how
  // many more there were; empty when nothing failed.
  std::string text() const;
};

// While an instance lives, the failures this thread notes go to `f`.
class scopedPageFailures {
 public:
  explicit scopedPageFailures(pageFailures& f);
  ~scopedPageFailures();
  scopedPageFailures(const scopedPageFailures&) = delete;
  scopedPageFailures& operator=(const scopedPageFailures&) = delete;

 private:
  pageFailures* previous_;
};

// Notes a failed step for the page this thread reads; nothing without a
// collector.
void notePageFailure(std::string what);

}  // namespace ocr
