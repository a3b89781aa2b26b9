#include "ocr/reading_order.h"

#include <cstdint>

namespace ocr {

namespace {

// Tops closer than this (in pixels) count as one row.
constexpr std::int64_t kRowTolerance = 10;

std::int64_t absDiff(std::int64_t x, std::int64_t y) { return x > y ? x - y : y - x; }

}  // namespace

bool readingOrderLess(const Rect& a, const Rect& b) {
  if (absDiff(a.Min.Y, b.Min.Y) > kRowTolerance) return a.Min.Y < b.Min.Y;
  return a.Min.X < b.Min.X;
}

void sortReadingOrder(std::vector<Rect>& rects) { blockMergeSort(rects, readingOrderLess); }

}  // namespace ocr
