// Page OCR: one encoded comic page to its recognised text lines, each with
// its box in page fractions, confidence, block and kind, in reading order.
#pragma once

#include <span>
#include <string_view>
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
// assignment, promotion, free-text grouping, orientation, recognition at two
// widths, merging. The only error is a page that cannot be decoded; failed
// model runs give fewer lines. An empty list when nothing survives.
corvel::Result<std::vector<models::OCRRegion>> ocrAll(const Engine& e, std::string_view data);

// Page OCR of a work unit or a relay request; the right-to-left flag does not
// change the result.
corvel::Result<std::vector<models::OCRRegion>> OCR(const Engine& e, std::string_view data, bool rtl);

}  // namespace ocr
