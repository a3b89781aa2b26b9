/*
 * Builds the HTTP handlers of the three relay routes: each takes the engine for the request, a
 * page's place from the settings' gate, reads and checks the JSON body, and decodes the image only
 * as far as its size. Then it runs the engine operation through runPage. Boxes arrive in pixels
 * and are sent to the engine as page fractions; the answers turn fractions back into pixels. Every
 * path, failures included, ends in answer() with status 200 and one of the three answer documents.
 * The engine source, the settings and their shared gate are copied into each handler, so all three
 * routes share one gate.
 */
#include "local/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/base64.h"
#include "common/json.h"
#include "ocr/image.h"
#include "ocr/page_ocr.h"

namespace local {

namespace {

using corvel::json::Value;
using corvel::json::Writer;

// The box of a region in pixels.
void writePixelBox(Writer& w, const std::array<double, 4>& f, std::int64_t width, std::int64_t height) {
  // Example: f = {0.1, 0.2, 0.5, 0.25} on a 1000 x 800 page gives the box [100, 160, 500, 200];
  // nothing is rounded.
  const double W = static_cast<double>(width);
  const double H = static_cast<double>(height);
  w.key("box").beginArray().number(f[0] * W).number(f[1] * H).number(f[2] * W).number(f[3] * H).endArray();
}

void writeColor(Writer& w, std::string_view key, const std::optional<ocr::rgbColor>& c) {
  // An absent colour leaves its key out of the answer instead of writing null.
  if (!c) return;
  w.key(key).beginArray();
  for (int v : *c) w.integer(v);
  w.endArray();
}

// The request body as a JSON object, or the "bad request: " sentence.
corvel::Result<Value> requestObject(const corvel::http::ServerRequest& req, const relaySettings& settings) {
  // The declared length is checked before the body's own size, so an oversized upload is refused
  // by its header. A header that does not parse as a whole number is ignored here, and the size
  // check below still applies.
  const std::string declared = req.get_header_value("Content-Length");
  if (!declared.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    // A length too large for 64 bits counts as over the limit. A parsed value only counts when the
    // whole header was digits and it exceeds maxBody (67108864 with the 64 MiB default).
    const bool over = ec == std::errc::result_out_of_range ||
                      (ec == std::errc() && end == declared.data() + declared.size() && n > settings.maxBody);
    if (over) return corvel::fail(fmt::format("bad request: request body is larger than {} bytes", settings.maxBody));
  }
  if (req.body.size() > settings.maxBody) {
    return corvel::fail(fmt::format("bad request: request body is larger than {} bytes", settings.maxBody));
  }
  auto v = corvel::json::parseFirst(req.body);
  if (!v) return corvel::fail("bad request: " + v.error().text());
  // A JSON null body is let through like an empty object; any other non-object kind is refused,
  // and its kind is named in the sentence.
  if (!v->is_object() && !v->is_null()) {
    return corvel::fail(
        fmt::format("bad request: json: cannot unmarshal {} into the request object", corvel::json::kindName(*v)));
  }
  return v;
}

corvel::Status readImageField(const Value& obj, std::string& image) {
  // Missing, null or wrongly typed values come back from readString as its own error text,
  // prefixed here with "bad request: ".
  if (auto st = corvel::json::readString(obj, "image_base64", image); !st) {
    return corvel::fail("bad request: " + st.error().text());
  }
  return corvel::ok();
}

// Steps 2 and 3: the image bytes and their size from the header.
struct pageImage {
  std::string bytes;
  ocr::imageDims size;
};
corvel::Result<pageImage> decodePage(const std::string& imageBase64) {
  // The image is only decoded from base64 and its header read for width and height; the pixels are
  // decoded by the engine later, inside runPage.
  auto bytes = corvel::base64StdDecode(imageBase64);
  if (!bytes) return corvel::fail("bad image_base64: " + bytes.error().text());
  auto size = ocr::readImageSize(*bytes);
  if (!size) return corvel::fail("decode: " + size.error().text());
  return pageImage{std::move(*bytes), *size};
}

std::optional<relayEngine> takeEngine(const relayEngineSource& source) {
  // An empty source function counts as an engine that is never ready.
  if (!source) return std::nullopt;
  return source();
}

// The /ocr and /detect answer: width, height, the regions (null when there
// are none) and the error when there is one. A number that cannot be written
// turns the answer into the failure form.
template <class R, class WriteOne>
std::string regionsAnswer(std::int64_t width, std::int64_t height, std::span<const R> regions, std::string_view error,
                          const WriteOne& writeOne) {
  Writer w;
  w.beginObject().field("width", width).field("height", height).key("regions");
  // An empty region list is written as null, not as [], as the answer format requires.
  if (regions.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& r : regions) {
      w.beginObject();
      writeOne(w, r);
      w.endObject();
    }
    w.endArray();
  }
  if (!error.empty()) w.field("error", error);
  w.endObject();
  auto doc = std::move(w).finish();
  // When the document cannot be finished, it is rebuilt once as the failure form, with width and
  // height 0, no regions and the encoder's error.
  if (doc) return std::move(*doc);
  return regionsAnswer<R>(0, 0, {}, "encode answer: " + doc.error().text(), writeOne);
}

void answer(corvel::http::ServerResponse& res, std::string doc) { corvel::http::writeJson(res, 200, std::move(doc)); }

// A page's place from the settings' gate (always one without a gate).
struct pagePlace {
  std::optional<relayGate::ticket> held;
  std::string_view refused;  // the answer's error when there is no place
};
pagePlace takePlace(const relaySettings& settings, const corvel::http::ServerRequest& req) {
  pagePlace p;
  // Without a gate there is no ticket and no refusal, so the page always has a place and runPage
  // runs it on the request's thread.
  if (!settings.gate) return p;
  p.held.emplace(settings.gate->enter(req.remote_addr));
  // An empty ticket carries why it was refused: a stopping node answers kNodeStopping and anything
  // else answers kRelayBusy.
  if (!*p.held) p.refused = p.held->why() == relayGate::refusal::stopping ? kNodeStopping : kRelayBusy;
  return p;
}

// Runs the engine's work for a page in its place: on the gate's thread
// when there is a gate, so that a stop answers by its deadline. `work` owns
// what it uses (it may outlive the request).
template <class T>
corvel::Result<T> runPage(pagePlace& place, const relaySettings& settings, std::function<corvel::Result<T>()> work) {
  // Without a gate, place.held is empty and is never touched.
  if (!settings.gate) return work();
  // The result is made on the heap by the page's thread and handed over
  // whole.
  auto out = std::make_shared<std::unique_ptr<corvel::Result<T>>>();
  const relayGate::refusal why = settings.gate->run(
      std::move(*place.held), [out, work = std::move(work)] { *out = std::make_unique<corvel::Result<T>>(work()); });
  if (why == relayGate::refusal::stopping) return corvel::fail(std::string(kNodeStopping));
  // A page that ended without leaving a result (the gate catches and logs an exception from work)
  // is answered as busy, like a thread that could not be started.
  if (why != relayGate::refusal::none || !*out) return corvel::fail(std::string(kRelayBusy));
  return std::move(**out);
}

}  // namespace

std::array<double, 4> boxToFractions(const std::array<double, 4>& px, std::int64_t width, std::int64_t height) {
  const double W = static_cast<double>(width);
  const double H = static_cast<double>(height);
  // Example: the pixel box {100, 160, 500, 200} on a 1000 x 800 page gives {0.1, 0.2, 0.5, 0.25}.
  return {px[0] / W, px[1] / H, px[2] / W, px[3] / H};
}

std::string ocrAnswer(std::int64_t width, std::int64_t height, std::span<const models::OCRRegion> regions,
                      std::string_view error) {
  // The row writer captures width and height by reference, which is enough because regionsAnswer
  // calls it before returning.
  return regionsAnswer(width, height, regions, error, [&](Writer& w, const models::OCRRegion& r) {
    w.field("text", std::string_view(r.Text));
    writePixelBox(w, r.Box, width, height);
    w.key("conf").number(r.Conf).field("block", r.Block);
    // "kind" is written only when the region has one; "text", "box", "conf" and "block" are always
    // there.
    if (!r.Kind.empty()) w.field("kind", std::string_view(r.Kind));
  });
}

std::string detectAnswer(std::int64_t width, std::int64_t height, std::span<const ocr::DetectedRegion> regions,
                         std::string_view error) {
  return regionsAnswer(width, height, regions, error, [&](Writer& w, const ocr::DetectedRegion& r) {
    writePixelBox(w, r.Box, width, height);
    w.field("kind", std::string_view(r.Kind)).key("conf").number(r.Conf);
    writeColor(w, "ink_color", r.InkColor);
    writeColor(w, "fill_color", r.FillColor);
  });
}

std::string outlineAnswer(std::span<const outlinePoint> polygon, std::string_view error) {
  Writer w;
  w.beginObject().key("polygon");
  if (polygon.empty()) {
    w.null();
  } else {
    w.beginArray();
    // Points are written as they come, in page fractions; only region boxes are turned into
    // pixels.
    for (const auto& p : polygon) w.beginArray().number(p[0]).number(p[1]).endArray();
    w.endArray();
  }
  if (!error.empty()) w.field("error", error);
  w.endObject();
  auto doc = std::move(w).finish();
  if (doc) return std::move(*doc);
  // The fallback keeps only the encoder's error and a null polygon.
  return outlineAnswer({}, "encode answer: " + doc.error().text());
}

relayEngineSource defaultEngineSource(std::shared_ptr<const hosting::defaultEngine> slot) {
  return [slot = std::move(slot)]() -> std::optional<relayEngine> {
    // A null slot is treated like an engine still being built.
    if (!slot) return std::nullopt;
    std::shared_ptr<ocr::Engine> eng = slot->get();
    if (!eng) {
      std::string failure = slot->failure();
      // No engine and no failure text means the build has not finished: nothing is returned, and
      // the handlers answer kEngineNotReady.
      if (failure.empty()) return std::nullopt;
      // A failed build gives an engine with empty operations and only the failure text; the
      // handlers test the operation they need, so they also answer kEngineNotReady.
      relayEngine failed;
      failed.failure = std::move(failure);
      return failed;
    }
    relayEngine e;
    // Each operation holds its own copy of the engine's shared pointer, so the engine outlives a
    // page that outlives its request.
    e.ocr = [eng](std::string_view image, bool /*rtl*/) { return ocr::readPage(*eng, image); };
    e.detect = [eng](std::string_view image) { return ocr::Detect(*eng, image); };
    e.outline = [eng](std::string_view image, const std::array<double, 4>& box) { return eng->Outline(image, box); };
    return e;
  };
}

corvel::http::Handler handleOCR(relayEngineSource engine, relaySettings settings) {
  return [engine = std::move(engine), settings](const corvel::http::ServerRequest& req,
                                                corvel::http::ServerResponse& res) {
    auto fail = [&](std::string_view err) { answer(res, ocrAnswer(0, 0, {}, err)); };
    // The engine is looked at before the body is read.
    auto eng = takeEngine(engine);
    // The engine is checked before a page's place is taken or the body parsed, so a node without
    // an engine answers at once and holds no place.
    if (!eng || !eng->ocr) return fail(kEngineNotReady);
    auto place = takePlace(settings, req);
    // From here until the handler returns, `place` holds the page's place unless runPage has moved
    // the ticket into the gate.
    if (!place.refused.empty()) return fail(place.refused);
    auto body = requestObject(req, settings);
    if (!body) return fail(body.error().text());
    std::string image;
    bool rtl = false;
    if (auto st = readImageField(*body, image); !st) return fail(st.error().text());
    // A missing "rtl" key is assumed to leave the value false, as the default above implies; a
    // value of the wrong type is a bad request.
    if (auto st = corvel::json::readBool(*body, "rtl", rtl); !st) return fail("bad request: " + st.error().text());
    auto page = decodePage(image);
    if (!page) return fail(page.error().text());
    auto read = runPage<ocr::pageText>(
        place, settings, [run = eng->ocr, bytes = std::move(page->bytes), rtl] { return run(bytes, rtl); });
    if (!read) return fail(read.error().text());
    // A page read in part still answers its real size and the lines read, next to the engine's
    // error.
    answer(res, ocrAnswer(page->size.width, page->size.height, read->regions, read->error));
  };
}

corvel::http::Handler handleDetect(relayEngineSource engine, relaySettings settings) {
  return [engine = std::move(engine), settings](const corvel::http::ServerRequest& req,
                                                corvel::http::ServerResponse& res) {
    auto fail = [&](std::string_view err) { answer(res, detectAnswer(0, 0, {}, err)); };
    // Unlike /ocr, /detect takes its place and reads its body before it looks at the engine.
    auto place = takePlace(settings, req);
    if (!place.refused.empty()) return fail(place.refused);
    auto body = requestObject(req, settings);
    if (!body) return fail(body.error().text());
    std::string image;
    if (auto st = readImageField(*body, image); !st) return fail(st.error().text());
    auto page = decodePage(image);
    if (!page) return fail(page.error().text());
    auto eng = takeEngine(engine);
    if (!eng || !eng->detect) return fail(kEngineNotReady);
    auto regions = runPage<std::vector<ocr::DetectedRegion>>(
        place, settings, [run = eng->detect, bytes = std::move(page->bytes)] { return run(bytes); });
    if (!regions) return fail(regions.error().text());
    answer(res, detectAnswer(page->size.width, page->size.height, *regions));
  };
}

corvel::http::Handler handleOutline(relayEngineSource engine, relaySettings settings) {
  return [engine = std::move(engine), settings](const corvel::http::ServerRequest& req,
                                                corvel::http::ServerResponse& res) {
    auto fail = [&](std::string_view err) { answer(res, outlineAnswer({}, err)); };
    auto place = takePlace(settings, req);
    if (!place.refused.empty()) return fail(place.refused);
    auto body = requestObject(req, settings);
    if (!body) return fail(body.error().text());
    std::string image;
    if (auto st = readImageField(*body, image); !st) return fail(st.error().text());
    std::array<double, 4> box{};
    // Keys match without regard to letter case, as for the other fields.
    if (const Value* b = corvel::json::findField(*body, "box")) {
      if (!b->is_array() || b->size() != 4) return fail("bad request: box must be an array of four numbers");
      for (std::size_t i = 0; i < 4; ++i) {
        const Value& v = (*b)[i];
        // Each entry must be a finite number; NaN and infinities are refused with the same
        // sentence as a wrong shape.
        if (!v.is_number() || !std::isfinite(v.get<double>())) {
          return fail("bad request: box must be an array of four numbers");
        }
        box[i] = v.get<double>();
      }
    }
    auto page = decodePage(image);
    if (!page) return fail(page.error().text());
    auto eng = takeEngine(engine);
    if (!eng || !eng->outline) return fail(kEngineNotReady);
    auto polygon = runPage<std::vector<outlinePoint>>(
        place, settings,
        [run = eng->outline, bytes = std::move(page->bytes),
         fractions = boxToFractions(box, page->size.width, page->size.height)] { return run(bytes, fractions); });
    if (!polygon) return fail(polygon.error().text());
    answer(res, outlineAnswer(*polygon));
  };
}

relayHandlers relayRouteHandlers(relayEngineSource engine, relaySettings settings) {
  // The three handlers get their own copies of the source and the settings; the gate's shared
  // pointer makes them share one gate.
  return {handleOCR(engine, settings), handleDetect(engine, settings), handleOutline(engine, settings)};
}

}  // namespace local
