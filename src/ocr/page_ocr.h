// Page OCR: one encoded comic page to its recognised text lines, each with
// its box in page fractions, confidence, block and kind, in reading order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "models/ocr_region.h"
#include "ocr/engine.h"
#include "ocr/image_rect.h"

namespace ocr {

// The coarse pass's lines added to the tuned pass's, in the coarse order: a
// coarse line is dropped when it is a near duplicate (nearDuplicate) of any
// line of the growing list, the tuned lines and the coarse lines kept before
// it.
void appendCoarseLines(std::vector<Rect>& lines, std::span<const Rect> coarse);

// The driver: decode once, both text-line passes, region detection, bubble

// What reading one page gave: its lines, and an error when a step of the
// reading failed (a text-line pass, the region detector, the classifier or
// a recogniser batch: a failed run, an output of the wrong shape, a map over
// the budget, memory that could not be had). The lines that were read
// despite the failure are kept; "no lines" means "no text" only when the
// error is empty.
struct pageText {
  std::vector<models::OCRRegion> regions;
  std::string error;  // "ocr: <step>: <why>[; ...]", empty when every step ran

  pageText() = default;
  // A page every step of which ran.
  pageText(std::vector<models::OCRRegion> r) : regions(std::move(r)) {}  // NOLINT(google-explicit-constructor)
};

// The driver: decode once, both text-line passes (each map within the
// engine's budget, Config::MaxMapPixels), region detection, bubble
// assignment, promotion, free-text grouping, orientation, recognition at two
// widths, merging. An error for a page that cannot be decoded and for memory
// running out outside the steps; the failures of the steps come in
// pageText::error beside the lines read. An empty list when nothing survives.
corvel::Result<pageText> readPage(const Engine& e, std::string_view data);

// readPage for a caller that takes a page whole or not at all: a step that
// failed makes the page an error (pageText::error), never a page with fewer
// lines or none.
corvel::Result<std::vector<models::OCRRegion>> ocrAll(const Engine& e, std::string_view data);

// Page OCR of a work unit (ocrAll); the right-to-left flag does not change
// the result.
corvel::Result<std::vector<models::OCRRegion>> OCR(const Engine& e, std::string_view data, bool rtl);

}  // namespace ocr
