#include "ocr/page_ocr.h"

#include <future>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "ocr/grouping.h"
#include "ocr/image.h"
#include "ocr/orientation.h"
#include "ocr/page_failures.h"
#include "ocr/recognizer.h"
#include "ocr/regions.h"
#include "ocr/textlines.h"
#include "platform/platform.h"
#include "platform/thread_priority.h"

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
  std::vector<float> regionInput;
};

// Runs `work` on a thread of its own; where none can be started, when its
// result is asked for. An exception it throws comes out of get().
template <class F>
std::future<std::invoke_result_t<F>> beside(F work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, work);
  }
}

corvel::Result<pageText> readDecoded(const Engine& e, const RGBAImage& page) {
  const std::int64_t W = page.width;
  const std::int64_t H = page.height;
  pageFailures failures;
  const scopedPageFailures collect(failures);

  // The tuned pass, then the coarse one for what it adds: a coarse line
  // mostly inside one already kept is the same line. While the coarse pass
  // scales the page and runs, another thread reads the tuned pass's lines
  // from its map and scales the page for the region detector, alone: the
  // runtime's threads have every core.
  std::vector<Rect> lines;
  std::vector<float> regionInput;
  {
    const textMap tuned = textMapRun(e, page, tunedScale(W, H, kTunedShortSide));
    auto side = beside([&] {
      // A thread of its own starts at the normal priority on some systems:
      // it takes the engine's, like the runtime's threads.
      (void)platform::setCurrentThreadPriority(e.config().RunPriority);
      return besideWork{linesOfTextMap(tuned, kLinePixelThreshold, kLineBoxThreshold), regionDetectorInput(page, 1)};
    });
    std::vector<Rect> coarse = detectTextLinesCoarse(e, page);
    besideWork done = side.get();
    if (done.lines) {
      lines = std::move(*done.lines);
    } else {
      noteTextMapOutOfMemory(tuned);
    }
    appendCoarseLines(lines, coarse);
    regionInput = std::move(done.regionInput);
  }
  // The tuned pass's map is gone: what the C library still holds of the
  // largest run goes back to the system.
  platform::releaseFreedMemory();

  std::vector<detectorRegion> regions = runDetectorOn(e, e.detector(), std::move(regionInput), W, H, kRegionMinScore);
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
