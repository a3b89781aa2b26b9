// The geometric rules of page OCR between detection and output: how far one
// line lies inside another or inside a balloon, which balloon owns each
// line, how unowned lines form free-text blocks, and how the readings of the
// two detection scales are merged and put into reading order.
//
// Owner list: one signed integer per line, parallel to the line rectangles.
// 0 to R - 1 names the region at that index of the detector's list (R
// regions, every kind scoring 0.15 or more); R or more names a free-text
// block made by groupFreeLines; -1 means that nothing owns the line. It
// becomes each line's block.
//
// All functions here are pure: no model, no engine state, no lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/ocr_region.h"
#include "ocr/image_rect.h"
#include "ocr/recognizer.h"  // lineResult, one recognised line
#include "ocr/regions.h"

namespace ocr {

// How far one rectangle lies inside the other: the area of their
// intersection over the smaller of their areas; 0 when they do not overlap
// or one of them has no area. Symmetric; 1 when one lies wholly inside the
// other.
double containmentRatio(const Rect& a, const Rect& b);

// Whether `r` lies 90% or more inside some rectangle of `list` (by
// containmentRatio): the coarse detection pass adds only lines that are not
// near duplicates of those already found.
bool nearDuplicate(const Rect& r, std::span<const Rect> list);

// Each line's owner among the confident balloons: the "bubble" region
// scoring 0.4 or more that holds the line best (strictly largest
// containmentRatio, the earliest among equals) when it holds it 50% or more;
// otherwise -1. Other kinds, and weaker bubbles, own nothing here.
std::vector<int> assignBubbles(std::span<const Rect> lines, std::span<const detectorRegion> regions);

// Gives each unowned line at least 2% of the page height high to the weak
// "bubble" region (score below 0.4) that holds it best, when it holds it 50%
// or more. `owners` is changed in place and returned; nothing changes when
// the page height is 0 or less.
std::vector<int>& promoteFreeBalloons(std::span<const Rect> lines, std::vector<int>& owners,
                                      std::span<const detectorRegion> regions, std::int64_t pageHeight);

// Whether two lines belong to one free-text block: their vertical gap is at
// most half the taller height and they overlap horizontally by at least a
// quarter of the narrower width. Symmetric.
bool sameTextBlock(const Rect& a, const Rect& b);

// Joins the unowned lines into free-text blocks (the connected sets of
// sameTextBlock) numbered from regionCount upward in the order of each
// block's lowest line index. With fewer than two unowned lines nothing
// changes (a single unowned line keeps -1). `owners` is changed in place
// and returned.
std::vector<int>& groupFreeLines(std::span<const Rect> lines, std::vector<int>& owners, int regionCount);

// Keeps the lines of confidence 0.6 or more, drops each line that lies 60% or
// more inside a longer or more confident one (the same text read at the
// other detection scale), and returns the rest in reading order. The input
// is not changed.
std::vector<lineResult> mergeTwoScale(std::span<const lineResult> lines);

// The output records of page OCR, in the lines' order: fraction boxes of a
// width x height page, text, confidence and block; kind "bubble" for blocks
// 0 to regionCount - 1, "free" for the rest (free-text blocks and -1).
std::vector<models::OCRRegion> ocrRegions(std::span<const lineResult> lines, std::int64_t width, std::int64_t height,
                                          int regionCount);

}  // namespace ocr
