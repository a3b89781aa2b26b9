// Separable kernel scaling of premultiplied RGBA images.
//
// Each axis is resampled on its own, horizontally first (into a temporary of
// the source rectangle's height and the result's width), then vertically.
// For an axis of source length S and destination length D, with
// scale = S / D, destination index d is centred at c = (d + 0.5) * scale - 0.5
// in source coordinates. When shrinking the kernel widens by the scale so
// that every source pixel contributes: the kernel argument of source index i
// is |c - i| / max(1, scale) and its reach is support * max(1, scale). Source
// indices outside the rectangle are cut off (no padding) and the remaining
// weights are normalised to sum 1. Sums are kept as 16-bit premultiplied
// channels (byte * 257) in double precision; at the end each colour channel
// is capped at its alpha, rounded, clamped to 0..65535 and its high byte kept.
// An opaque image therefore stays opaque and a 1:1 scale returns its bytes.
#pragma once

#include <array>
#include <span>

#include "ocr/image.h"

namespace ocr {

enum class ResampleKernel {
  // Triangle (bilinear when enlarging): 1 - t for t < 1; support 1.
  triangle,
  // Catmull-Rom cubic: (1.5t - 2.5)t^2 + 1 for t < 1,
  // ((-0.5t + 2.5)t - 4)t + 2 for 1 <= t < 2; support 2.
  catmullRom,
};

// Scales the part of `src` inside `r` to fill a new w x h image; the aspect
// ratio is not kept. `r` is first intersected with the image; when that
// leaves nothing the result is transparent black. A w or h of 0 or less
// gives an image without pixels.
//
// With `threads` above 1 the destination rows are cut into up to that many
// bands of whole rows, each worked on by its own thread (the caller's among
// them); every row is computed exactly as in one thread, so the result never
// depends on it. A thread that cannot be started leaves its band to the
// caller.
RGBAImage resizeRGBA(const RGBAImage& src, const Rect& r, int w, int h,
                     ResampleKernel kernel = ResampleKernel::triangle, int threads = 1);

// chwNormalized(resizeRGBA(src, r, w, h, kernel), mean, stdev) without the
// scaled image in between: the same floats, bit for bit, written straight
// into `out` (which must hold at least 3 * w * h values). Returns false,
// writing nothing, when it is too small; with no result pixels it writes
// nothing and returns true. `threads` as above.
bool resizeNormalizedInto(const RGBAImage& src, const Rect& r, int w, int h, const std::array<float, 3>& mean,
                          const std::array<float, 3>& stdev, std::span<float> out,
                          ResampleKernel kernel = ResampleKernel::triangle, int threads = 1);

// The threads a whole page is scaled with before a model run: the model is
// not running meanwhile, so up to four of the machine's cores.
int pageScalingThreads();

}  // namespace ocr
