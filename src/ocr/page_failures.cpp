#include "ocr/page_failures.h"

#include <fmt/format.h>

#include <utility>

namespace ocr {

namespace {

thread_local pageFailures* current = nullptr;

// A page whose every recogniser batch fails would otherwise give one
// sentence per batch.
constexpr std::size_t kShownFailures = 3;

}  // namespace

std::string pageFailures::text() const {
  if (items.empty()) return {};
  std::string out = "ocr: ";
  for (std::size_t i = 0; i < items.size() && i < kShownFailures; ++i) {
    if (i > 0) out += "; ";
    out += items[i];
  }
  if (items.size() > kShownFailures) out += fmt::format("; and {} more failed steps", items.size() - kShownFailures);
  return out;
}

scopedPageFailures::scopedPageFailures(pageFailures& f) : previous_(current) { current = &f; }
scopedPageFailures::~scopedPageFailures() { current = previous_; }

void notePageFailure(std::string what) {
  if (current != nullptr) current->items.push_back(std::move(what));
}

}  // namespace ocr
