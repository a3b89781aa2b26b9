// The two page decoders side by side: libpng and libjpeg-turbo (what
// ocr::decodeImage uses on Linux) against stb_image (what it uses in the
// Windows build), over the given files (default: the test pages).
//
// Per file: the largest and the mean difference in levels over every colour
// byte, how many bytes differ, the time of one decode with each, and, for a
// test page, whether page OCR reads the same lines from the two decodes (the
// stb pixels go to page OCR as a lossless PNG). Run a release build:
//   cmake --preset release -DCORVEL_BUILD_BENCH=ON && cmake --build --preset release --target decode_compare
//   build/release/bench/decode_compare [repetitions] [files...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "ocr/engine.h"
#include "ocr/image.h"
#include "ocr/image_stb.h"
#include "ocr/page_ocr.h"
#include "ocr/page_truth.h"
#include "ocr/png_writer.h"
#include "page_engine.h"
#include "process_memory.h"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// stb_image straight, with the premultiplication decodeImage applies to PNGs.
corvel::Result<ocr::RGBAImage> decodeStb(const std::string& data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  ocr::codec::StbSession* s = ocr::codec::stbOpen(bytes, data.size());
  std::uint32_t w = 0, h = 0;
  if (!ocr::codec::stbReadHeader(s, &w, &h)) {
    std::string m = ocr::codec::stbMessage(s);
    ocr::codec::stbClose(s);
    return corvel::fail(m);
  }
  auto img = ocr::RGBAImage::make(static_cast<int>(w), static_cast<int>(h));
  const bool ok = ocr::codec::stbReadPixels(s, img.pix.data(), img.stride);
  std::string m = ocr::codec::stbMessage(s);
  ocr::codec::stbClose(s);
  if (!ok) return corvel::fail(m);
  for (std::size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    const std::uint32_t a = img.pix[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) img.pix[i + c] = static_cast<std::uint8_t>((img.pix[i + c] * (a * 0x101) / 0xff) >> 8);
  }
  return img;
}

void compareOcr(const std::string& page, const std::string& original, const ocr::RGBAImage& stbPixels) {
  auto engine = bench::pageEngine(fs::temp_directory_path() / "corvel-decode-compare", page);
  if (!engine) {
    std::printf("  ocr: no engine\n");
    return;
  }
  auto a = ocr::OCR(*engine, original, false);
  auto b = ocr::OCR(*engine, ocrtest::encodePng(stbPixels), false);
  if (!a || !b) {
    std::printf("  ocr: failed\n");
    return;
  }
  std::size_t sameText = 0;
  double boxDiff = 0, confDiff = 0;
  const std::size_t n = std::min(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (x.Text == y.Text && x.Kind == y.Kind && x.Block == y.Block) ++sameText;
    for (std::size_t k = 0; k < 4; ++k) {
      const double side = k % 2 == 0 ? stbPixels.width : stbPixels.height;
      boxDiff = std::max(boxDiff, std::abs(x.Box[k] - y.Box[k]) * side);
    }
    confDiff = std::max(confDiff, std::abs(x.Conf - y.Conf));
  }
  std::printf(
      "  ocr: %zu vs %zu lines, %zu with equal text/kind/block, largest box difference %.2f px, "
      "largest confidence difference %.4f\n",
      a->size(), b->size(), sameText, boxDiff, confDiff);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    for (const auto& name : {"p1_panels.png", "p2_weak.jpg", "p3_turned.png", "p4_lone.png"}) {
      files.push_back(ocrtest::kTestPages / name);
    }
  }
  for (const fs::path& file : files) {
    auto data = corvel::readFile(file);
    if (!data) {
      std::printf("%s: %s\n", file.c_str(), data.error().c_str());
      continue;
    }
    auto ref = ocr::decodeImage(*data);
    auto stb = decodeStb(*data);
    if (!ref || !stb) {
      std::printf("%s: %s / %s\n", file.c_str(), ref ? "ok" : ref.error().c_str(), stb ? "ok" : stb.error().c_str());
      continue;
    }
    int maxDiff = 0;
    double sum = 0;
    std::size_t differing = 0, count = 0;
    for (std::size_t i = 0; i < ref->pix.size(); ++i) {
      if (i % 4 == 3) continue;
      const int d = std::abs(int{ref->pix[i]} - int{stb->pix[i]});
      maxDiff = std::max(maxDiff, d);
      sum += d;
      differing += d != 0;
      ++count;
    }
    auto timeOf = [&](auto&& decode) {
      clk::duration best = clk::duration::max();
      for (int r = 0; r < reps; ++r) {
        const auto t0 = clk::now();
        auto img = decode(*data);
        best = std::min(best, clk::now() - t0);
        if (!img) std::abort();
      }
      return best;
    };
    const auto tRef = timeOf([](const std::string& d) { return ocr::decodeImage(d); });
    const auto tStb = timeOf([](const std::string& d) { return decodeStb(d); });
    std::printf(
        "%s %dx%d: max %d levels, mean %.4f, %zu of %zu bytes differ; decode libpng/libjpeg %.2f ms, "
        "stb_image %.2f ms (best of %d)\n",
        file.filename().c_str(), ref->width, ref->height, maxDiff, sum / static_cast<double>(count), differing, count,
        ms(tRef), ms(tStb), reps);
    const std::string stem = file.stem().string();
    std::error_code ec;
    if (fs::exists(ocrtest::kPageDetectors / (stem + ".detector.onnx"), ec)) compareOcr(stem, *data, *stb);
    // The peak resident memory one decode adds, with the results of the
    // comparison above freed first.
    const std::size_t rasterMiB = ref->pix.size() >> 20;
    ref = corvel::fail("freed");
    stb = corvel::fail("freed");
    auto peakOf = [&](auto&& decode) {
      const double before = bench::rssMiB();
      bench::resetPeak();
      { auto img = decode(*data); }
      return bench::peakMiB() - before;
    };
    const double mRef = peakOf([](const std::string& d) { return ocr::decodeImage(d); });
    const double mStb = peakOf([](const std::string& d) { return decodeStb(d); });
    std::printf("  memory: raster %zu MiB; peak added by one decode: libpng/libjpeg %.0f MiB, stb_image %.0f MiB\n",
                rasterMiB, mRef, mStb);
  }
  return 0;
}
