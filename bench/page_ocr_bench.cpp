// Page OCR over the rendered test pages (tests/fixtures/pages): per page the
// whole call, the time inside model runs per model, the rest (decoding,
// resampling, tensor filling, post-processing), the peak resident memory and
// the character error rate against the page's truth. Two more tables split
// the rest and the memory by stage, walking the steps of ocr::OCR one by one
// on a fresh engine. Run a release build:
//   cmake --preset release && cmake --build --preset release --target page_ocr_bench
//   build/release/bench/page_ocr_bench [repetitions]
//
// Memory figures are the process's resident set (VmRSS) and its peak
// (VmHWM), which is reset before each page and each stage (Linux: writing
// "5" to /proc/self/clear_refs), in MiB.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "ocr/engine.h"
#include "ocr/grouping.h"
#include "ocr/image.h"
#include "ocr/orientation.h"
#include "ocr/page_ocr.h"
#include "ocr/page_truth.h"
#include "ocr/recognizer.h"
#include "ocr/regions.h"
#include "ocr/run_timing.h"
#include "ocr/textlines.h"
#include "page_engine.h"
#include "process_memory.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::peakMiB;
using bench::resetPeak;
using bench::rssMiB;

// The steps of page OCR, as ocr::OCR takes them: decode, tuned and coarse
// text-line passes, region detector, grouping, classifier, recogniser (with
// the merge and the result records).
constexpr int kStages = 7;
constexpr const char* kStageNames[kStages] = {"decode", "tuned", "coarse", "regions", "group", "classify", "recog"};

struct stageFigures {
  std::chrono::nanoseconds rest[kStages]{};  // outside model runs, summed over the repetitions
  double peak[kStages]{};                    // peak resident MiB during the stage (any repetition)
  double after[kStages]{};                   // resident MiB after it (first repetition)
};

void walkStages(const ocr::Engine& e, const std::string& bytes, int reps, stageFigures& out) {
  for (int i = 0; i < reps; ++i) {
    int stage = 0;
    auto step = [&](auto&& f) {
      ocr::runTimings t;
      resetPeak();
      auto start = clk::now();
      {
        ocr::scopedRunTimer timer(t);
        f();
      }
      auto spent = clk::now() - start;
      for (const auto& [s, d] : t.bySession) spent -= d;
      out.rest[stage] += spent;
      out.peak[stage] = std::max(out.peak[stage], peakMiB());
      if (i == 0) out.after[stage] = rssMiB();
      ++stage;
    };
    ocr::RGBAImage page;
    step([&] {
      if (auto d = ocr::decodeImage(bytes)) page = std::move(*d);
    });
    std::vector<ocr::Rect> lines;
    step([&] { lines = ocr::detectTextLines(e, page); });
    step([&] { ocr::appendCoarseLines(lines, ocr::detectTextLinesCoarse(e, page)); });
    std::vector<ocr::detectorRegion> regions;
    step([&] { regions = ocr::runDetector(e, page, page.width, page.height); });
    std::vector<int> owners;
    step([&] {
      owners = ocr::assignBubbles(lines, regions);
      ocr::promoteFreeBalloons(lines, owners, regions, page.height);
      ocr::groupFreeLines(lines, owners, static_cast<int>(regions.size()));
    });
    std::vector<bool> flags;
    step([&] { flags = ocr::orientationForRects(e, page, lines, owners); });
    step([&] {
      auto read = ocr::recognizeAt(e, page, lines, flags, owners);
      (void)ocr::ocrRegions(ocr::mergeTwoScale(read), page.width, page.height, static_cast<int>(regions.size()));
    });
  }
}

struct pageFigures {
  std::string name;
  std::chrono::nanoseconds total{}, textdet{}, regions{}, cls{}, rec{};
  double built = 0;   // resident MiB once the engine is built
  double peak = 0;    // peak resident MiB from the engine's build to the page's last reading
  double after = 0;   // resident MiB after the readings, engine still loaded
  double closed = 0;  // resident MiB once the engine is gone
  ocrtest::characterErrors errors;
  std::size_t lines = 0;
  stageFigures stages;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path work = fs::temp_directory_path() / "corvel-page-bench";
  const double idle = rssMiB();
  std::vector<pageFigures> pages;
  for (const std::string& name : ocrtest::kPageNames) {
    auto truth = ocrtest::readPage(name);
    if (!truth) {
      std::fprintf(stderr, "%s\n", truth.error().c_str());
      return 1;
    }
    pageFigures f;
    f.name = name;
    f.lines = truth->lines.size();
    resetPeak();
    {
      auto engine = bench::pageEngine(work / name, name);
      if (!engine) return 1;
      f.built = rssMiB();
      f.peak = peakMiB();
      // The first reading, on a fresh engine, shows where memory goes.
      walkStages(*engine, truth->bytes, 1, f.stages);
      for (double p : f.stages.peak) f.peak = std::max(f.peak, p);
      resetPeak();
      ocr::runTimings t;
      {
        ocr::scopedRunTimer timer(t);
        for (int i = 0; i < reps; ++i) {
          auto start = clk::now();
          auto out = ocr::OCR(*engine, truth->bytes, false);
          f.total += clk::now() - start;
          if (!out) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), out.error().c_str());
            return 1;
          }
          if (i == 0) f.errors = ocrtest::scorePage(*out, *truth);
        }
      }
      auto per = [&](const ocr::ortSession* s) {
        return t.bySession.count(s) ? t.bySession[s] / reps : std::chrono::nanoseconds{0};
      };
      f.total /= reps;
      f.textdet = per(engine->textDet());
      f.regions = per(engine->detector());
      f.cls = per(engine->cls());
      f.rec = per(engine->rec());
      f.peak = std::max(f.peak, peakMiB());
      // The rest of the stages, warm.
      stageFigures warm;
      walkStages(*engine, truth->bytes, reps, warm);
      std::copy(std::begin(warm.rest), std::end(warm.rest), std::begin(f.stages.rest));
      for (double p : warm.peak) f.peak = std::max(f.peak, p);
      f.after = rssMiB();
    }
    f.closed = rssMiB();
    pages.push_back(std::move(f));
  }

  std::printf("page OCR, mean of %d readings per page (ms); memory in MiB (resident at start: %.0f)\n", reps, idle);
  std::printf("%-10s %8s %8s %8s %8s %8s %8s %6s %7s %7s %7s %7s %6s %6s\n", "page", "total", "textdet", "regions",
              "classify", "recog", "rest", "rest%", "built", "peak", "after", "closed", "cer", "cer_ns");
  ocrtest::characterErrors all;
  std::size_t lines = 0;
  for (const pageFigures& f : pages) {
    const auto rest = f.total - f.textdet - f.regions - f.cls - f.rec;
    std::printf("%-10s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %5.1f%% %7.0f %7.0f %7.0f %7.0f %6.3f %6.3f\n",
                f.name.c_str(), ms(f.total), ms(f.textdet), ms(f.regions), ms(f.cls), ms(f.rec), ms(rest),
                100.0 * ms(rest) / ms(f.total), f.built, f.peak, f.after, f.closed, f.errors.exactRate(),
                f.errors.squashedRate());
    all.add(f.errors);
    lines += f.lines;
  }
  std::printf(
      "character error rate over the pages: %.4f as written (%zu errors in %zu characters), %.4f without spaces "
      "and case; lines found %zu of %zu\n",
      all.exactRate(), all.exact, all.exactChars, all.squashedRate(), all.found, lines);

  std::printf("\nrest by stage (ms outside model runs, warm)\n%-10s", "page");
  for (const char* s : kStageNames) std::printf(" %8s", s);
  std::printf("\n");
  for (const pageFigures& f : pages) {
    std::printf("%-10s", f.name.c_str());
    for (auto d : f.stages.rest) std::printf(" %8.1f", ms(d / reps));
    std::printf("\n");
  }
  std::printf("\nmemory by stage on a fresh engine (MiB: peak during the stage / resident after it)\n%-10s %7s", "page",
              "built");
  for (const char* s : kStageNames) std::printf(" %11s", s);
  std::printf("\n");
  for (const pageFigures& f : pages) {
    std::printf("%-10s %7.0f", f.name.c_str(), f.built);
    for (int s = 0; s < kStages; ++s) std::printf(" %5.0f/%5.0f", f.stages.peak[s], f.stages.after[s]);
    std::printf("\n");
  }
  return 0;
}
