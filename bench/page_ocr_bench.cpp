// Page OCR timing over the rendered test pages: per page, the whole call,
// the time inside model runs per stage, and the rest (decoding, resampling,
// tensor filling, post-processing). Run a release build:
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
#include "ocr/page_ocr.h"
#include "ocr/run_timing.h"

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

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path work = fs::temp_directory_path() / "corvel-page-bench";
  std::printf("%-10s %9s %9s %9s %9s %9s %9s %7s\n", "page", "total_ms", "textdet", "regions", "classify", "recog",
              "rest_ms", "rest%");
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
  }
  return 0;
}
