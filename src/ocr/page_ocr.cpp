#include "ocr/page_ocr.h"

#include <new>

#include "ocr/grouping.h"
#include "ocr/image.h"
#include "ocr/orientation.h"
#include "ocr/page_failures.h"
#include "ocr/recognizer.h"
#include "ocr/regions.h"
#include "ocr/textlines.h"

namespace ocr {

void appendCoarseLines(std::vector<Rect>& lines, std::span<const Rect> coarse) {
  for (const Rect& r : coarse) {
    if (!nearDuplicate(r, lines)) lines.push_back(r);
  }
}

namespace {

corvel::Result<pageText> readDecoded(const Engine& e, const RGBAImage& page) {
  const std::int64_t W = page.width;
  const std::int64_t H = page.height;
  pageFailures failures;
  const scopedPageFailures collect(failures);

  // The tuned pass, then the coarse one for what it adds: a coarse line
  // mostly inside one already kept is the same line.
  std::vector<Rect> lines = detectTextLines(e, page);
  appendCoarseLines(lines, detectTextLinesCoarse(e, page));

  std::vector<detectorRegion> regions = runDetector(e, page, W, H);
  const int R = static_cast<int>(regions.size());
  std::vector<int> owners = assignBubbles(lines, regions);
  promoteFreeBalloons(lines, owners, regions, H);
  groupFreeLines(lines, owners, R);

  std::vector<bool> flags = orientationForRects(e, page, lines, owners);
  std::vector<lineResult> read = recognizeAt(e, page, lines, flags, owners);
  std::vector<lineResult> kept = mergeTwoScale(read);
  pageText out(ocrRegions(kept, W, H, R));
  out.error = failures.text();
  return out;
}

}  // namespace

corvel::Result<pageText> readPage(const Engine& e, std::string_view data) {
  // Memory that runs out outside the steps' own guards (the decoded page,
  // the line lists) ends the page here, as an error, never as a page
  // without text.
  try {
    auto decoded = decodeImage(data);
    if (!decoded) return corvel::fail(decoded.error());
    return readDecoded(e, *decoded);
  } catch (const std::bad_alloc&) {
    return corvel::fail("ocr: out of memory reading the page");
  }
}

corvel::Result<std::vector<models::OCRRegion>> ocrAll(const Engine& e, std::string_view data) {
  auto page = readPage(e, data);
  if (!page) return std::unexpected(page.error());
  if (!page->error.empty()) return corvel::fail(page->error);
  return std::move(page->regions);
}

corvel::Result<std::vector<models::OCRRegion>> OCR(const Engine& e, std::string_view data, bool /*rtl*/) {
  return ocrAll(e, data);
}

}  // namespace ocr
