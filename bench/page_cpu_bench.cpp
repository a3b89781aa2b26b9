// Page OCR as the node runs it (ocr::OCR on the encoded page), page by page,
// with what each page costs the machine: wall time, CPU-seconds of the
// whole process (every thread of the runtime included), the peak resident
// memory during the page, and the time spent outside model runs. One engine
// serves every page, as the node's does. Used by bench/page_busy.py, which
// runs it beside busy processes and beside the previous head's build; run
// by hand:
//   build/release/bench/page_cpu_bench MODELS_DIR [--reps N] [--dump FILE] PAGE...
// MODELS_DIR holds the engine's four model files under their default names.
// The engine runs CORVEL_CONCURRENT_RUNS model runs at once (a number; unset:
// one for every four processors, as the node's relay engine).
// One line per page on standard output:
//   page <name> wall_ms <ms> cpu_s <s> peak_mib <MiB> outside_ms <ms> runs <n> lines <n> digest <hex>
// (the means of the repetitions, the peak over them; the digest covers the
// text, box, block and kind of every line read, so two builds can be
// compared on their results). --dump writes each page's lines to FILE.
//
// Only ocr::New, ocr::OCR and the run timer are used, so the same file
// builds against earlier heads.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ocr/engine.h"
#include "ocr/page_ocr.h"
#include "ocr/run_timing.h"
#include "platform/platform.h"
#include "process_memory.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// FNV-1a over the text of the results.
std::uint64_t digestOf(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string linesOf(const std::vector<models::OCRRegion>& regions) {
  std::string out;
  char buf[160];
  for (const auto& r : regions) {
    std::snprintf(buf, sizeof buf, "%.5f %.5f %.5f %.5f block %d %s ", r.Box[0], r.Box[1], r.Box[2], r.Box[3], r.Block,
                  r.Kind.c_str());
    out += buf;
    out += r.Text;
    out += '\n';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODELS_DIR [--reps N] [--dump FILE] PAGE...\n", argv[0]);
    return 2;
  }
  const std::string models = argv[1];
  int reps = 3;
  std::string dump;
  std::vector<fs::path> pages;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      dump = argv[++i];
    } else {
      pages.emplace_back(argv[i]);
    }
  }

  // As the node sets it at start: large blocks mapped on their own.
  platform::returnLargeBlocksAtOnce();
  ocr::Config c;
  c.ModelsDir = models;
  c.SharedLibPath = CORVEL_ORT_LIBRARY;
  const char* runs = std::getenv("CORVEL_CONCURRENT_RUNS");
  c.ConcurrentRuns = runs != nullptr ? std::max(1, std::atoi(runs))
                                     : std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 4);
  auto engine = ocr::New(c);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().text().c_str());
    return 1;
  }
  std::ofstream dumpFile;
  if (!dump.empty()) dumpFile.open(dump);
  std::printf("engine built: resident %.0f MiB\n", bench::rssMiB());

  for (const fs::path& page : pages) {
    std::ifstream in(page, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    if (bytes.empty()) {
      std::fprintf(stderr, "%s: cannot read\n", page.c_str());
      return 1;
    }
    // One reading first: the engine's first run of a model costs more.
    auto first = ocr::OCR(**engine, bytes, false);
    if (!first) {
      std::fprintf(stderr, "%s: %s\n", page.c_str(), first.error().text().c_str());
      return 1;
    }
    const std::string lines = linesOf(*first);
    if (dumpFile) dumpFile << "== " << page.filename().string() << "\n" << lines;

    double wall = 0, cpu = 0, peak = 0, outside = 0;
    int runs = 0;
    for (int i = 0; i < reps; ++i) {
      bench::resetPeak();
      ocr::runTimings t;
      const double cpu0 = cpuSeconds();
      const auto start = clk::now();
      {
        ocr::scopedRunTimer timer(t);
        auto out = ocr::OCR(**engine, bytes, false);
        if (!out || linesOf(*out) != lines) {
          std::fprintf(stderr, "%s: a repetition read the page differently\n", page.c_str());
          return 1;
        }
      }
      const std::chrono::duration<double> spent = clk::now() - start;
      cpu += cpuSeconds() - cpu0;
      wall += spent.count();
      std::chrono::nanoseconds inRuns{0};
      for (const auto& [s, d] : t.bySession) inRuns += d;
      for (const auto& [s, n] : t.runs) runs += n;
      outside += spent.count() - std::chrono::duration<double>(inRuns).count();
      peak = std::max(peak, bench::peakMiB());
    }
    std::printf("page %s wall_ms %.1f cpu_s %.3f peak_mib %.0f outside_ms %.1f runs %d lines %zu digest %016" PRIx64
                "\n",
                page.filename().c_str(), 1000 * wall / reps, cpu / reps, peak, 1000 * outside / reps, runs / reps,
                first->size(), digestOf(lines));
    std::fflush(stdout);
  }
  return 0;
}
