// The relay endpoints /ocr, /detect and /outline: a Lumora page of the paired
// server, open in the owner's browser, posts a page image and this node runs
// page OCR, region detection or a balloon outline on its default engine.
//
// The handlers translate between the engine's page fractions and the pixels
// that the page works in. Every answer, failures included, is status 200 with
// one JSON object and a line feed; a failure carries its sentence in "error"
// with width and height 0 and null regions (or a null polygon); a page that
// /ocr read in part answers its size, the lines read and the error. The
// handlers check neither method, peer nor origin: the route table
// (local_routes.cpp) does. Nothing is logged and nothing is kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/http_server.h"
#include "hosting/default_engine.h"
#include "local/relay_gate.h"
#include "local/relay_origin.h"
#include "models/ocr_region.h"
#include "ocr/image.h"
#include "ocr/page_ocr.h"
#include "ocr/regions.h"

namespace local {

// The answer while no default engine is published (or its build failed).
// A caller's page may compare this text to decide to wait, so it stays
// exactly this; why the build failed is in /status and the log.
inline constexpr std::string_view kEngineNotReady = "OCR engine not ready on this node";

// One outline point: x, y in page fractions.
using outlinePoint = std::array<double, 2>;

// The engine operations one relay request runs. Each takes the encoded image
// as received (the engine decodes it itself).
struct relayEngine {
  // Page OCR: the lines read and, beside them, the failure of any step (a
  // page read in part keeps what was read and says what failed).
  std::function<corvel::Result<ocr::pageText>(std::string_view image, bool rtl)> ocr;
  std::function<corvel::Result<std::vector<ocr::DetectedRegion>>(std::string_view image)> detect;
  // `box`: left, top, width, height in page fractions.
  std::function<corvel::Result<std::vector<outlinePoint>>(std::string_view image, const std::array<double, 4>& box)>
      outline;
  // Why there are no operations: the engine's build failed with this text.
  // Kept for the caller's own use; the answer says only kEngineNotReady.
  std::string failure;
};

// Gives the engine for one request (taken once per request), or nothing
// while it is not ready (or an engine without operations that names why).
using relayEngineSource = std::function<std::optional<relayEngine>()>;

// The source over the published default engine: page OCR, detection and the
// balloon outline run on it (the outline loads its files on first use). While the slot holds a failed
// build instead, the engine given has no operations and names the failure.
// The engine stays alive until the request that took it ends.
relayEngineSource defaultEngineSource(std::shared_ptr<const hosting::defaultEngine> slot);

struct relaySettings {
  // A request body above this many bytes (by its Content-Length or its
  // size) is answered "bad request: ..." without being decoded. The HTTP
  // server's own cap (the route's, kRelayCap) answers 413 before a handler
  // runs, so this answer shows only where the server's cap is larger.
  std::size_t maxBody = std::size_t{64} << 20;
  // Where a request takes its page's place once its body has been read,
  // and where its page runs; null: no limit, the page runs on the
  // request's own thread.
  std::shared_ptr<relayGate> gate;
};

// Route handlers; a source that is empty counts as never ready.
corvel::http::Handler handleOCR(relayEngineSource engine, relaySettings settings = {});
corvel::http::Handler handleDetect(relayEngineSource engine, relaySettings settings = {});
corvel::http::Handler handleOutline(relayEngineSource engine, relaySettings settings = {});

// The handlers of "/ocr", "/detect" and "/outline". The route table adds
// the guards and the relay gate's place among the requests in progress
// (taken before a body is read); the handlers take a page's place from the
// settings' gate once the body is in, and answer kRelayBusy without one
// (kNodeStopping once the node stops, also for a page still running at the
// stop's deadline).
struct relayHandlers {
  corvel::http::Handler ocr, detect, outline;
};
relayHandlers relayRouteHandlers(relayEngineSource engine, relaySettings settings = {});

// The answer documents (without the trailing line feed). Boxes go from page
// fractions to pixels: [left*W, top*H, width*W, height*H], not rounded. An
// empty list is written as null; `error` is left out when empty.
std::string ocrAnswer(std::int64_t width, std::int64_t height, std::span<const models::OCRRegion> regions,
                      std::string_view error = {});
std::string detectAnswer(std::int64_t width, std::int64_t height, std::span<const ocr::DetectedRegion> regions,
                         std::string_view error = {});
// The polygon is written as it comes, in page fractions; empty is null.
std::string outlineAnswer(std::span<const outlinePoint> polygon, std::string_view error = {});

// A pixel box (left, top, width, height) as fractions of a W x H page.
std::array<double, 4> boxToFractions(const std::array<double, 4>& px, std::int64_t width, std::int64_t height);

}  // namespace local
