// Reading order of text lines, and the one stable sort that every ordering
// of page OCR goes through.
//
// The reading-order comparison is not a strict weak ordering: three lines
// whose tops lie 8 pixels apart in turn and whose left edges run the other
// way compare in a cycle. std::sort and std::stable_sort are undefined with
// such a comparison, so lines are ordered by blockMergeSort, a fixed
// procedure whose outcome is defined for any comparison and which never
// leaves the range: insertion sort on blocks of 20 elements, then neighbouring
// blocks merged in place by the symmetric merge (SymMerge, Kim and Kutzner
// 2004) with block sizes 20, 40, 80 and so on, a short last block merged with
// the block before it. Every step is that of Go's sort.Stable, so the order
// that the procedure gives to lines the comparison cannot settle is the same
// as there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "ocr/image_rect.h"

namespace ocr {

namespace sortdetail {

inline constexpr std::size_t kInsertionBlock = 20;

// Sorts data[a, b) by insertion: each element moves left past its neighbour
// while it compares before it.
template <class T, class Less>
void insertionSort(std::span<T> data, std::size_t a, std::size_t b, Less& less) {
  for (std::size_t i = a + 1; i < b; ++i) {
    for (std::size_t j = i; j > a && less(data[j], data[j - 1]); --j) {
      using std::swap;
      swap(data[j], data[j - 1]);
    }
  }
}

// Merges the sorted neighbours data[a, m) and data[m, b) in place; requires
// a < m < b. The indices it touches depend only on a, m and b and on the
// outcomes of its binary searches, which stay inside [a, b).
template <class T, class Less>
void symMerge(std::span<T> data, std::size_t a, std::size_t m, std::size_t b, Less& less) {
  using std::swap;
  if (m - a == 1) {
    // One element on the left: find the first i in [m, b) with
    // !(data[i] < data[a]) and move data[a] to just before it.
    std::size_t i = m;
    std::size_t j = b;
    while (i < j) {
      const std::size_t h = i + (j - i) / 2;
      if (less(data[h], data[a])) {
        i = h + 1;
      } else {
        j = h;
      }
    }
    for (std::size_t k = a; k + 1 < i; ++k) swap(data[k], data[k + 1]);
    return;
  }
  if (b - m == 1) {
    // One element on the right: find the first i in [a, m) with
    // data[m] < data[i] and move data[m] there.
    std::size_t i = a;
    std::size_t j = m;
    while (i < j) {
      const std::size_t h = i + (j - i) / 2;
      if (!less(data[m], data[h])) {
        i = h + 1;
      } else {
        j = h;
      }
    }
    for (std::size_t k = m; k > i; --k) swap(data[k], data[k - 1]);
    return;
  }

  const std::size_t mid = a + (b - a) / 2;
  const std::size_t n = mid + m;
  std::size_t start = 0;
  std::size_t r = 0;
  if (m > mid) {
    start = n - b;
    r = mid;
  } else {
    start = a;
    r = m;
  }
  const std::size_t p = n - 1;
  while (start < r) {
    const std::size_t c = start + (r - start) / 2;
    if (!less(data[p - c], data[c])) {
      start = c + 1;
    } else {
      r = c;
    }
  }
  const std::size_t end = n - start;
  // A rotation is the same permutation whichever way it is carried out.
  if (start < m && m < end) std::rotate(data.begin() + start, data.begin() + m, data.begin() + end);
  if (a < start && start < mid) symMerge(data, a, start, mid, less);
  if (mid < end && end < b) symMerge(data, mid, end, b, less);
}

}  // namespace sortdetail

// Sorts `data` in place, stably for a consistent comparison, with the block
// merge sort described above. `less(x, y)` says whether x comes before y; it
// may be inconsistent (not transitive, even cyclic): the outcome is then
// still a permutation of the input, fixed by the procedure, and no element
// outside `data` is ever touched.
template <class T, class Less>
void blockMergeSort(std::span<T> data, Less less) {
  using sortdetail::kInsertionBlock;
  const std::size_t n = data.size();
  std::size_t a = 0;
  std::size_t b = kInsertionBlock;
  while (b <= n) {
    sortdetail::insertionSort(data, a, b, less);
    a = b;
    b += kInsertionBlock;
  }
  sortdetail::insertionSort(data, a, n, less);

  for (std::size_t block = kInsertionBlock; block < n; block *= 2) {
    a = 0;
    b = 2 * block;
    while (b <= n) {
      sortdetail::symMerge(data, a, a + block, b, less);
      a = b;
      b += 2 * block;
    }
    if (const std::size_t m = a + block; m < n) sortdetail::symMerge(data, a, m, n, less);
  }
}

template <class T, class Less>
void blockMergeSort(std::vector<T>& data, Less less) {
  blockMergeSort(std::span<T>(data), std::move(less));
}

// The reading order of two line rectangles: a comes before b when their tops
// are more than 10 pixels apart and a's is higher, or, with tops 10 pixels
// apart or less, when a's left edge is further left.
bool readingOrderLess(const Rect& a, const Rect& b);

// Puts line rectangles into reading order with blockMergeSort.
void sortReadingOrder(std::vector<Rect>& rects);

}  // namespace ocr
