// Reading order and the block merge sort: the comparison itself, the order
// the procedure gives to a cyclic chain of lines, stability with a
// consistent comparison, agreement with a step-by-step transcription of the
// procedure (written over indices with Less/Swap, with the block-swapping
// rotation) under comparisons that are inconsistent, and that no comparison
// ever sees an element outside the range.
#include "ocr/reading_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace ocr {
namespace {

// ---- A transcription of the procedure over indices (the reference). ----

struct indexSorter {
  std::function<bool(int, int)> less;
  std::function<void(int, int)> swap;

  void insertionSort(int a, int b) {
    for (int i = a + 1; i < b; i++) {
      for (int j = i; j > a && less(j, j - 1); j--) swap(j, j - 1);
    }
  }
  void swapRange(int a, int b, int n) {
    for (int i = 0; i < n; i++) swap(a + i, b + i);
  }
  void rotate(int a, int m, int b) {
    int i = m - a;
    int j = b - m;
    while (i != j) {
      if (i > j) {
        swapRange(m - i, m, j);
        i -= j;
      } else {
        swapRange(m - i, m + j - i, i);
        j -= i;
      }
    }
    swapRange(m - i, m, i);
  }
  void symMerge(int a, int m, int b) {
    if (m - a == 1) {
      int i = m, j = b;
      while (i < j) {
        int h = static_cast<int>(static_cast<unsigned>(i + j) >> 1);
        if (less(h, a)) {
          i = h + 1;
        } else {
          j = h;
        }
      }
      for (int k = a; k < i - 1; k++) swap(k, k + 1);
      return;
    }
    if (b - m == 1) {
      int i = a, j = m;
      while (i < j) {
        int h = static_cast<int>(static_cast<unsigned>(i + j) >> 1);
        if (!less(m, h)) {
          i = h + 1;
        } else {
          j = h;
        }
      }
      for (int k = m; k > i; k--) swap(k, k - 1);
      return;
    }
    int mid = static_cast<int>(static_cast<unsigned>(a + b) >> 1);
    int n = mid + m;
    int start, r;
    if (m > mid) {
      start = n - b;
      r = mid;
    } else {
      start = a;
      r = m;
    }
    int p = n - 1;
    while (start < r) {
      int c = static_cast<int>(static_cast<unsigned>(start + r) >> 1);
      if (!less(p - c, c)) {
        start = c + 1;
      } else {
        r = c;
      }
    }
    int end = n - start;
    if (start < m && m < end) rotate(start, m, end);
    if (a < start && start < mid) symMerge(a, start, mid);
    if (mid < end && end < b) symMerge(mid, end, b);
  }
  void stable(int n) {
    int blockSize = 20;
    int a = 0, b = blockSize;
    while (b <= n) {
      insertionSort(a, b);
      a = b;
      b += blockSize;
    }
    insertionSort(a, n);
    while (blockSize < n) {
      a = 0;
      b = 2 * blockSize;
      while (b <= n) {
        symMerge(a, a + blockSize, b);
        a = b;
        b += 2 * blockSize;
      }
      if (int m = a + blockSize; m < n) symMerge(a, m, n);
      blockSize *= 2;
    }
  }
};

struct item {
  Rect r;
  int id = 0;
};

std::vector<int> ids(const std::vector<item>& v) {
  std::vector<int> out;
  for (const auto& x : v) out.push_back(x.id);
  return out;
}

// Sorts a copy with the reference transcription.
template <class Less>
std::vector<item> referenceSort(std::vector<item> v, Less less) {
  indexSorter s{[&](int i, int j) { return less(v.at(i), v.at(j)); },
                [&](int i, int j) { std::swap(v.at(i), v.at(j)); }};
  s.stable(static_cast<int>(v.size()));
  return v;
}

// Sorts a copy with blockMergeSort, counting comparisons that were handed an
// element outside the vector.
template <class Less>
std::vector<item> blockSorted(std::vector<item> v, Less less, int& strays) {
  v.shrink_to_fit();
  const item* lo = v.data();
  const item* hi = v.data() + v.size();
  blockMergeSort(v, [&](const item& x, const item& y) {
    if (&x < lo || &x >= hi || &y < lo || &y >= hi) {
      ++strays;
      return false;
    }
    return less(x, y);
  });
  return v;
}

std::vector<item> randomItems(std::mt19937& rng, int n, int spread) {
  std::uniform_int_distribution<int> pos(0, spread);
  std::vector<item> v;
  for (int i = 0; i < n; ++i) {
    const int x = pos(rng), y = pos(rng);
    v.push_back({rect(x, y, x + 30, y + 12), i});
  }
  return v;
}

TEST(ReadingOrderLess, TopsWithinTenPixelsOrderByLeftEdge) {
  struct Case {
    Rect a, b;
    bool aFirst, bFirst;
  };
  const std::vector<Case> cases = {
      {rect(50, 100, 90, 120), rect(10, 110, 40, 130), false, true},  // tops 10 apart: left edge decides
      {rect(50, 100, 90, 120), rect(10, 111, 40, 130), true, false},  // 11 apart: top decides
      {rect(10, 111, 40, 130), rect(50, 100, 90, 120), false, true},
      {rect(10, 100, 40, 120), rect(10, 105, 90, 130), false, false},  // same row, same left edge: neither
      {rect(10, 100, 40, 120), rect(10, 100, 40, 120), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readingOrderLess(c.a, c.b), c.aFirst);
    EXPECT_EQ(readingOrderLess(c.b, c.a), c.bFirst);
  }
}

// Tops 0, 8 and 16 with left edges 100, 50 and 0 compare in a cycle (B before
// A, C before B, A before C); the procedure's insertion steps settle the
// order, which therefore depends on the input order.
TEST(BlockMergeSort, CyclicReadingOrderFollowsTheProcedure) {
  const Rect A = rect(100, 0, 150, 10), B = rect(50, 8, 90, 18), C = rect(0, 16, 40, 26);
  ASSERT_TRUE(readingOrderLess(B, A));
  ASSERT_TRUE(readingOrderLess(C, B));
  ASSERT_TRUE(readingOrderLess(A, C));
  struct Case {
    std::vector<Rect> in, want;
  };
  const std::vector<Case> cases = {
      {{A, B, C}, {B, A, C}}, {{A, C, B}, {A, C, B}}, {{B, A, C}, {B, A, C}},
      {{B, C, A}, {C, B, A}}, {{C, A, B}, {A, C, B}}, {{C, B, A}, {C, B, A}},
  };
  for (const auto& c : cases) {
    std::vector<Rect> got = c.in;
    sortReadingOrder(got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(BlockMergeSort, SortsRowsAndColumns) {
  std::vector<Rect> got = {rect(300, 205, 400, 220), rect(10, 400, 80, 420), rect(10, 200, 90, 215),
                           rect(200, 10, 260, 30), rect(20, 12, 90, 30)};
  sortReadingOrder(got);
  const std::vector<Rect> want = {rect(20, 12, 90, 30), rect(200, 10, 260, 30), rect(10, 200, 90, 215),
                                  rect(300, 205, 400, 220), rect(10, 400, 80, 420)};
  EXPECT_EQ(got, want);
}

// With a consistent comparison the procedure is a stable sort: the result is
// std::stable_sort's, equal keys keeping their input order, at every size
// around the block and merge boundaries.
TEST(BlockMergeSort, StableForAConsistentComparison) {
  std::mt19937 rng(7);
  std::vector<int> sizes = {0, 1, 2, 19, 20, 21, 39, 40, 41, 59, 60, 61, 79, 80, 81, 159, 160, 161, 333};
  for (int n : sizes) {
    std::vector<item> v = randomItems(rng, n, 12);  // few distinct tops: many ties
    auto byTop = [](const item& x, const item& y) { return x.r.Min.Y < y.r.Min.Y; };
    std::vector<item> want = v;
    std::stable_sort(want.begin(), want.end(), byTop);
    int strays = 0;
    EXPECT_EQ(ids(blockSorted(v, byTop, strays)), ids(want)) << "n=" << n;
    EXPECT_EQ(strays, 0);
  }
}

// Under inconsistent comparisons (the reading order over crowded lines, a
// random relation that may hold both ways, one that always holds) the
// result is exactly the transcription's, a permutation of the input, and no
// comparison sees an element outside the range.
TEST(BlockMergeSort, MatchesTheProcedureUnderInconsistentComparisons) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> size(0, 260);
  std::vector<int> sizes = {2, 3, 20, 21, 40, 41, 61, 100, 161, 321};
  for (int k = 0; k < 60; ++k) sizes.push_back(size(rng));

  for (int n : sizes) {
    std::vector<item> v = randomItems(rng, n, 40);

    std::vector<std::vector<bool>> relation(n, std::vector<bool>(n));
    std::bernoulli_distribution coin(0.5);
    for (auto& row : relation) {
      for (std::size_t j = 0; j < row.size(); ++j) row[j] = coin(rng);
    }

    const std::vector<std::pair<std::string, std::function<bool(const item&, const item&)>>> comparisons = {
        {"reading order", [](const item& x, const item& y) { return readingOrderLess(x.r, y.r); }},
        {"random relation", [&](const item& x, const item& y) { return static_cast<bool>(relation[x.id][y.id]); }},
        {"always", [](const item&, const item&) { return true; }},
    };
    for (const auto& [name, less] : comparisons) {
      int strays = 0;
      const std::vector<item> got = blockSorted(v, less, strays);
      EXPECT_EQ(ids(got), ids(referenceSort(v, less))) << name << " n=" << n;
      EXPECT_EQ(strays, 0) << name << " n=" << n;
      std::vector<int> perm = ids(got);
      std::sort(perm.begin(), perm.end());
      std::vector<int> all(n);
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(perm, all) << name << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace ocr
