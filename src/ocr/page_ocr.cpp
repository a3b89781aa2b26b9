#include "ocr/page_ocr.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "ocr/grouping.h"
#include "ocr/image.h"
#include "ocr/orientation.h"
#include "ocr/page_failures.h"
#include "ocr/page_task.h"
#include "ocr/recognizer.h"
#include "ocr/regions.h"
#include "ocr/textlines.h"
#include "platform/platform.h"

namespace ocr {

void appendCoarseLines(std::vector<Rect>& lines, std::span<const Rect> coarse) {
  for (const Rect& r : coarse) {
    if (!nearDuplicate(r, lines)) lines.push_back(r);
  }
}

namespace {

// What another thread does while the coarse pass runs.
struct besideWork {
  std::optional<std::vector<Rect>> lines;  // the tuned pass's; nothing: out of memory
  std::vector<detectorRegion> regions;
};

corvel::Result<pageText> readDecoded(const Engine& e, const RGBAImage& page) {
  const std::int64_t W = page.width;
  const std::int64_t H = page.height;
  pageFailures failures;
  const scopedPageFailures collect(failures);

  // The tuned pass, then the coarse one for what it adds: a coarse line
  // mostly inside one already kept is the same line. While the coarse pass
  // scales the page and runs, another thread reads the tuned pass's lines
  // from its map, scales the page for the region detector and runs it: the
  // two runs go side by side where the engine runs more than one at once.
  std::vector<Rect> lines;
  std::vector<detectorRegion> regions;
  {
    const textMap tuned = textMapRun(e, page, tunedScale(W, H, kTunedShortSide));
    pageTask<besideWork> side(e, [&] {
      besideWork out{linesOfTextMap(tuned, kLinePixelThreshold, kLineBoxThreshold), {}};
      out.regions = runDetectorOn(e, e.detector(), regionDetectorInput(page, 1), W, H, kRegionMinScore);
      return out;
    });
    std::vector<Rect> coarse = detectTextLinesCoarse(e, page);
    besideWork done = side.join();
    if (done.lines) {
      lines = std::move(*done.lines);
    } else {
      noteTextMapOutOfMemory(tuned);
    }
    appendCoarseLines(lines, coarse);
    regions = std::move(done.regions);
  }
  // The tuned pass's map is gone: what the C library still holds of the
  // largest run goes back to the system.
  platform::releaseFreedMemory();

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
    return corvel::fail(corvel::Error::withCause("ocr: out of memory reading the page", corvel::errOutOfMemory));
  }
}

corvel::Result<std::vector<models::OCRRegion>> ocrAll(const Engine& e, std::string_view data) {
  auto page = readPage(e, data);
  if (!page) return corvel::propagate(page);
  if (!page->error.empty()) return corvel::fail(page->error);
  return std::move(page->regions);
}

corvel::Result<std::vector<models::OCRRegion>> OCR(const Engine& e, std::string_view data, bool /*rtl*/) {
  return ocrAll(e, data);
}

}  // namespace ocr
