/*
 * Assigns recognised text lines to detector regions and merges duplicate recognitions.
 * assignBubbles gives each line the confident bubble holding most of it. promoteFreeBalloons then
 * lets tall unowned lines join a less confident bubble. groupFreeLines numbers the lines still
 * unowned into blocks from regionCount upward, chaining lines that sit close vertically and
 * overlap horizontally. ocrRegions labels blocks below regionCount "bubble" and all others "free".
 * mergeTwoScale separately drops weak lines, keeps the longest of overlapping duplicates and sorts
 * the result into reading order.
 */
#include "ocr/grouping.h"

#include <algorithm>
#include <unordered_map>

#include "ocr/reading_order.h"

namespace ocr {

namespace {

constexpr double kNearDuplicateRatio = 0.9;
constexpr double kOwnedRatio = 0.5;
// A fraction of the page height: on a 2000-pixel page, lines under 40 pixels are never promoted.
constexpr double kMinPromotedHeight = 0.02;
constexpr double kMinConfidence = 0.6;
// Used by mergeTwoScale; it is looser than kNearDuplicateRatio, so partly overlapping readings
// still count as one line.
constexpr double kDuplicateRatio = 0.6;

// The region that holds `line` best among those `eligible` accepts: a
// strictly larger ratio replaces the running best, which starts at ratio 0,
// so the earliest of equals wins and a ratio of 0 is never chosen. -1 when
// none holds it at least kOwnedRatio.
template <class Eligible>
int bestHolder(const Rect& line, std::span<const detectorRegion> regions, Eligible eligible) {
  int best = -1;
  double bestRatio = 0;
  for (std::size_t j = 0; j < regions.size(); ++j) {
    if (!eligible(regions[j])) continue;
    const double ratio = containmentRatio(line, regions[j].Box);
    if (ratio > bestRatio) {
      best = static_cast<int>(j);
      bestRatio = ratio;
    }
  }
  // With ratios 0.3 and 0.5, the second region wins. With a best ratio of 0.4, the result is -1.
  return best >= 0 && bestRatio >= kOwnedRatio ? best : -1;
}

// Union-find over 0..n-1 with path halving.
struct disjointSets {
  std::vector<std::size_t> parent;

  explicit disjointSets(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  }
  std::size_t find(std::size_t x) {
    while (parent[x] != x) {
      // Path halving: each visited node is pointed at its grandparent, which shortens later finds.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  // Attaches the root of y's set under the root of x's.
  void join(std::size_t x, std::size_t y) {
    const std::size_t rx = find(x);
    const std::size_t ry = find(y);
    // There is no rank, so the second root always goes under the first.
    if (rx != ry) parent[ry] = rx;
  }
};

}  // namespace

double containmentRatio(const Rect& a, const Rect& b) {
  const Rect in = a.intersect(b);
  if (in.empty()) return 0;
  // The ratio is taken against the smaller box. A 10 x 10 line inside a 100 x 100 bubble gives 100
  // / 100 = 1.
  const std::int64_t m = std::min(a.area(), b.area());
  if (m == 0) return 0;
  return static_cast<double>(in.area()) / static_cast<double>(m);
}

bool nearDuplicate(const Rect& r, std::span<const Rect> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Rect& o) { return containmentRatio(r, o) >= kNearDuplicateRatio; });
}

std::vector<int> assignBubbles(std::span<const Rect> lines, std::span<const detectorRegion> regions) {
  std::vector<int> owners;
  owners.reserve(lines.size());
  for (const Rect& line : lines) {
    owners.push_back(bestHolder(
        line, regions, [](const detectorRegion& g) { return g.Kind == "bubble" && g.Score >= kConfidentRegionScore; }));
  }
  return owners;
}

std::vector<int>& promoteFreeBalloons(std::span<const Rect> lines, std::vector<int>& owners,
                                      std::span<const detectorRegion> regions, std::int64_t pageHeight) {
  // A page height of zero or less leaves owners unchanged and avoids dividing by zero.
  if (pageHeight <= 0) return owners;
  // Only indices present in both lines and owners are visited.
  const std::size_t n = std::min(lines.size(), owners.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (owners[i] >= 0) continue;
    if (static_cast<double>(lines[i].dy()) / static_cast<double>(pageHeight) < kMinPromotedHeight) continue;
    const int best = bestHolder(lines[i], regions, [](const detectorRegion& g) {
      // Only the bubbles that assignBubbles skipped for a low score are considered.
      return g.Kind == "bubble" && g.Score < kConfidentRegionScore;
    });
    if (best >= 0) owners[i] = best;
  }
  return owners;
}

bool sameTextBlock(const Rect& a, const Rect& b) {
  std::int64_t gap = 0;
  if (a.Max.Y < b.Min.Y) {
    // The gap stays 0 when the lines overlap vertically.
    gap = b.Min.Y - a.Max.Y;
  } else if (b.Max.Y < a.Min.Y) {
    gap = a.Min.Y - b.Max.Y;
  }
  const std::int64_t tallest = std::max(a.dy(), b.dy());
  if (tallest <= 0) return false;
  // With a tallest line of 20, a gap of up to 10 still joins the lines.
  if (static_cast<double>(gap) > 0.5 * static_cast<double>(tallest)) return false;
  const std::int64_t overlap = std::min(a.Max.X, b.Max.X) - std::max(a.Min.X, b.Min.X);
  if (overlap <= 0) return false;
  const std::int64_t narrowest = std::min(a.dx(), b.dx());
  if (narrowest <= 0) return false;
  // Widths 100 and 40 with an overlap of 10 give 10 / 40 = 0.25, which counts as the same block.
  return static_cast<double>(overlap) / static_cast<double>(narrowest) >= 0.25;
}

std::vector<int>& groupFreeLines(std::span<const Rect> lines, std::vector<int>& owners, int regionCount) {
  const std::size_t count = std::min(lines.size(), owners.size());
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < count; ++i) {
    if (owners[i] < 0) free.push_back(i);
  }
  const std::size_t n = free.size();
  // With a single free line, that line keeps -1 and is not given a block number.
  if (n < 2) return owners;

  disjointSets sets(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t l = k + 1; l < n; ++l) {
      // Every pair is tested. Joins are transitive, so lines A and C share a block when both pair
      // with B, even if A and C are far apart.
      if (sameTextBlock(lines[free[k]], lines[free[l]])) sets.join(k, l);
    }
  }
  std::unordered_map<std::size_t, int> number;
  int next = regionCount;
  for (std::size_t k = 0; k < n; ++k) {
    // Numbers are handed out in the order each set first appears among the free lines. With
    // regionCount 3, the first set gets 3 and the next 4.
    auto [it, fresh] = number.try_emplace(sets.find(k), next);
    if (fresh) ++next;
    owners[free[k]] = it->second;
  }
  return owners;
}

std::vector<lineResult> mergeTwoScale(std::span<const lineResult> lines) {
  std::vector<lineResult> kept;
  for (const auto& l : lines) {
    // NaN compares false and is dropped with the weak lines.
    if (l.conf >= kMinConfidence) kept.push_back(l);
  }
  // Longest text first, then the more confident; a strict weak ordering now
  // that NaN is gone.
  std::stable_sort(kept.begin(), kept.end(), [](const lineResult& a, const lineResult& b) {
    if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
    return a.conf > b.conf;
  });
  std::vector<lineResult> accepted;
  for (auto& l : kept) {
    const bool duplicate = std::any_of(accepted.begin(), accepted.end(), [&](const lineResult& a) {
      // The candidate is dropped when an accepted line covers at least 0.6 of the smaller box.
      // Because of the sort, the longer reading survives.
      return containmentRatio(l.r, a.r) >= kDuplicateRatio;
    });
    if (!duplicate) accepted.push_back(std::move(l));
  }
  blockMergeSort(accepted, [](const lineResult& a, const lineResult& b) { return readingOrderLess(a.r, b.r); });
  return accepted;
}

std::vector<models::OCRRegion> ocrRegions(std::span<const lineResult> lines, std::int64_t width, std::int64_t height,
                                          int regionCount) {
  std::vector<models::OCRRegion> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    models::OCRRegion r;
    r.Text = l.text;
    r.Box = fractionBox(l.r, width, height);
    r.Conf = l.conf;
    r.Block = l.block;
    // A block in the range 0 to regionCount - 1 is a detector region index. Numbers from
    // groupFreeLines, and -1, are "free".
    r.Kind = l.block >= 0 && l.block < regionCount ? "bubble" : "free";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ocr
