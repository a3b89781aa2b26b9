// Page OCR timing over the rendered test pages: per page, the whole call,
// the time inside model runs per stage, and the rest (decoding, resampling,
// tensor filling, post-processing). A second table splits the rest by stage,
// walking the steps of ocr::OCR one by one. Run a release build:
//   cmake --preset release && cmake --build --preset release --target page_ocr_bench
//   build/release/bench/page_ocr_bench [repetitions]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "ocr/engine.h"
#include "ocr/grouping.h"
#include "ocr/image.h"
#include "ocr/orientation.h"
#include "ocr/page_ocr.h"
#include "ocr/recognizer.h"
#include "ocr/regions.h"
#include "ocr/run_timing.h"
#include "ocr/textlines.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::unique_ptr<ocr::Engine> engineFor(const fs::path& dir, const std::string& page) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::remove(dir / "detector.onnx", ec);
  fs::create_symlink(fs::path(CORVEL_PAGE_DETECTORS) / (page + ".detector.onnx"), dir / "detector.onnx", ec);
  for (const char* m : {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::remove(dir / m, ec);
    fs::create_symlink(fs::path(CORVEL_OCR_FIXTURE_MODELS) / m, dir / m, ec);
  }
  ocr::Config c;
  c.ModelsDir = dir.string();
  c.SharedLibPath = CORVEL_ORT_LIBRARY;
  auto e = ocr::New(c);
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().c_str());
    return nullptr;
  }
  return std::move(*e);
}

// The time outside model runs of each step of page OCR, summed over `reps`
// pages: decode, tuned and coarse text-line passes, region detector,
// grouping, classifier, recogniser (with the merge and the result records).
struct stageRest {
  static constexpr int kStages = 7;
  std::chrono::nanoseconds rest[kStages]{};
};

void timeStages(const ocr::Engine& e, const std::string& bytes, int reps, stageRest& out) {
  for (int i = 0; i < reps; ++i) {
    int stage = 0;
    auto step = [&](auto&& f) {
      ocr::runTimings t;
      auto start = clk::now();
      {
        ocr::scopedRunTimer timer(t);
        f();
      }
      auto spent = clk::now() - start;
      for (const auto& [s, d] : t.bySession) spent -= d;
      out.rest[stage++] += spent;
    };
    ocr::RGBAImage page;
    step([&] {
      if (auto d = ocr::decodeImage(bytes)) page = std::move(*d);
    });
    std::vector<ocr::Rect> lines;
    step([&] { lines = ocr::detectTextLines(e, page); });
    step([&] {
      for (const ocr::Rect& r : ocr::detectTextLinesCoarse(e, page)) {
        if (!ocr::nearDuplicate(r, lines)) lines.push_back(r);
      }
    });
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

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path work = fs::temp_directory_path() / "corvel-page-bench";
  std::printf("%-10s %9s %9s %9s %9s %9s %9s %7s\n", "page", "total_ms", "textdet", "regions", "classify", "recog",
              "rest_ms", "rest%");
  std::vector<std::pair<std::string, stageRest>> stages;
  for (const char* name : {"p1_panels", "p2_weak", "p3_turned", "p4_lone"}) {
    auto engine = engineFor(work / name, name);
    if (!engine) return 1;
    std::string image = std::string(name) + (std::string(name) == "p2_weak" ? ".jpg" : ".png");
    auto bytes = corvel::readFile(fs::path(CORVEL_TEST_PAGES) / image);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().c_str());
      return 1;
    }
    (void)ocr::OCR(*engine, *bytes, false);  // warm-up
    ocr::runTimings t;
    std::chrono::nanoseconds total{0};
    {
      ocr::scopedRunTimer timer(t);
      for (int i = 0; i < reps; ++i) {
        auto start = clk::now();
        auto out = ocr::OCR(*engine, *bytes, false);
        total += clk::now() - start;
        if (!out) return 1;
      }
    }
    auto per = [&](const ocr::ortSession* s) { return t.bySession.count(s) ? t.bySession[s] / reps : std::chrono::nanoseconds{0}; };
    auto textdet = per(engine->textDet()), regions = per(engine->detector()), cls = per(engine->cls()),
         rec = per(engine->rec());
    auto page = total / reps;
    auto rest = page - textdet - regions - cls - rec;
    std::printf("%-10s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %6.1f%%\n", name, ms(page), ms(textdet), ms(regions), ms(cls),
                ms(rec), ms(rest), 100.0 * ms(rest) / ms(page));
    stageRest sr;
    timeStages(*engine, *bytes, reps, sr);
    stages.emplace_back(name, sr);
  }
  std::printf("\nrest by stage (ms outside model runs)\n%-10s %7s %7s %7s %7s %7s %7s %7s\n", "page", "decode",
              "tuned", "coarse", "regions", "group", "classify", "recog");
  for (const auto& [name, sr] : stages) {
    std::printf("%-10s", name.c_str());
    for (auto d : sr.rest) std::printf(" %7.1f", ms(d / reps));
    std::printf("\n");
  }
  return 0;
}
