#include "support/fake_lumora.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/gotext.h"

namespace testsupport {

namespace {

using Json = nlohmann::ordered_json;  // keeps the keys in the order sent

const std::string kApi = "/api/node/";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------------------
// Shapes of the node's JSON

struct Shape;

enum class Presence {
  always,     // must be there
  omitEmpty,  // left out when empty: absent, or present and not empty
  optional,   // may be absent; when present any value of its type
};

struct Field {
  std::string_view key;
  const Shape* shape;
  Presence presence;
};

struct Shape {
  enum class Kind { string, boolean, integer, number, record, list, map, tuple } kind;
  std::vector<Field> fields;    // record
  const Shape* elem = nullptr;  // list, map, tuple
  std::size_t count = 0;        // tuple: exact length
};

const Shape kString{Shape::Kind::string};
const Shape kBool{Shape::Kind::boolean};
const Shape kInt{Shape::Kind::integer};
const Shape kNumber{Shape::Kind::number};
const Shape kStringList{Shape::Kind::list, {}, &kString};
const Shape kBoolMap{Shape::Kind::map, {}, &kBool};
const Shape kTaskAllow{Shape::Kind::map, {}, &kStringList};

const Shape kDevice{Shape::Kind::record,
                    {{"index", &kInt, Presence::always},
                     {"name", &kString, Presence::always},
                     {"vram_mb", &kInt, Presence::always},
                     {"provider", &kString, Presence::always},
                     {"kind", &kString, Presence::always},
                     {"runtime_ready", &kBool, Presence::always},
                     {"runtime_mb", &kInt, Presence::always}}};
const Shape kDevices{Shape::Kind::list, {}, &kDevice};
const Shape kInstall{Shape::Kind::record,
                     {{"installing", &kBool, Presence::always},
                      {"step", &kInt, Presence::always},
                      {"total", &kInt, Presence::always},
                      {"label", &kString, Presence::always}}};
const Shape kModelDownload{Shape::Kind::record,
                           {{"name", &kString, Presence::always},
                            {"done", &kInt, Presence::always},
                            {"total", &kInt, Presence::always},
                            {"bytes", &kInt, Presence::always},
                            {"bytes_total", &kInt, Presence::always},
                            {"rate_bps", &kInt, Presence::always},
                            {"eta_seconds", &kInt, Presence::always}}};
const Shape kEngine{Shape::Kind::record,
                    {{"ready", &kBool, Presence::always},
                     {"runtime", &kString, Presence::always},
                     {"error", &kString, Presence::omitEmpty}}};
const Shape kStats{Shape::Kind::record, {{"served", &kInt, Presence::always}, {"in_flight", &kInt, Presence::always}}};
const Shape kTaskEvent{
    Shape::Kind::record,
    {{"node_id", &kString, Presence::always}, {"task", &kString, Presence::always}, {"on", &kBool, Presence::always}}};
const Shape kTaskEvents{Shape::Kind::list, {}, &kTaskEvent};
const Shape kCarrier{Shape::Kind::record,
                     {{"on", &kBool, Presence::always},
                      {"calls_hour", &kInt, Presence::always},
                      {"key_id", &kString, Presence::omitEmpty}}};
const Shape kHeartbeat{Shape::Kind::record,
                       {{"os", &kString, Presence::always},
                        {"agent_version", &kString, Presence::always},
                        {"ip", &kString, Presence::omitEmpty},
                        {"devices", &kDevices, Presence::always},
                        {"install", &kInstall, Presence::omitEmpty},
                        {"model_download", &kModelDownload, Presence::omitEmpty},
                        {"engine", &kEngine, Presence::always},
                        {"stats", &kStats, Presence::always},
                        {"gpu_variant", &kString, Presence::omitEmpty},
                        {"available_variants", &kStringList, Presence::omitEmpty},
                        {"capabilities", &kStringList, Presence::omitEmpty},
                        {"resident", &kBoolMap, Presence::omitEmpty},
                        {"task_allow", &kTaskAllow, Presence::omitEmpty},
                        {"task_owned", &kBoolMap, Presence::omitEmpty},
                        {"task_events", &kTaskEvents, Presence::omitEmpty},
                        {"carrier", &kCarrier, Presence::always}}};

const Shape kBox{Shape::Kind::tuple, {}, &kNumber, 4};
const Shape kRegion{Shape::Kind::record,
                    {{"id", &kString, Presence::optional},
                     {"text", &kString, Presence::always},
                     {"box", &kBox, Presence::always},
                     {"conf", &kNumber, Presence::always},
                     {"block", &kInt, Presence::always},
                     {"kind", &kString, Presence::omitEmpty},
                     {"order_source", &kString, Presence::optional}}};
const Shape kRegions{Shape::Kind::list, {}, &kRegion};
const Shape kEmbedding{Shape::Kind::list, {}, &kNumber};
const Shape kPoint{Shape::Kind::tuple, {}, &kNumber, 2};
const Shape kPolygon{Shape::Kind::list, {}, &kPoint};

bool isEmptyValue(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_number()) return v.get<std::int64_t>() == 0;
  return false;
}

std::string_view kindName(Shape::Kind k) {
  switch (k) {
    case Shape::Kind::string: return "a string";
    case Shape::Kind::boolean: return "a boolean";
    case Shape::Kind::integer: return "an integer";
    case Shape::Kind::number: return "a number";
    case Shape::Kind::record: return "an object";
    case Shape::Kind::list: return "a list";
    case Shape::Kind::map: return "an object (map)";
    case Shape::Kind::tuple: return "a list";
  }
  return "?";
}

void check(const Json& v, const Shape& s, const std::string& where, std::vector<std::string>& out) {
  auto wrongType = [&] {
    const std::string what = fmt::format("want {}, got {}", kindName(s.kind), v.dump());
    out.push_back(where.empty() ? what : where + ": " + what);
  };
  switch (s.kind) {
    case Shape::Kind::string:
      if (!v.is_string()) wrongType();
      return;
    case Shape::Kind::boolean:
      if (!v.is_boolean()) wrongType();
      return;
    case Shape::Kind::integer:
      if (!v.is_number_integer()) wrongType();
      return;
    case Shape::Kind::number:
      if (!v.is_number()) wrongType();
      return;
    case Shape::Kind::list:
    case Shape::Kind::tuple:
      if (!v.is_array()) return wrongType();
      if (s.kind == Shape::Kind::tuple && v.size() != s.count) {
        out.push_back(fmt::format("{}: want {} elements, got {}", where, s.count, v.size()));
      }
      for (std::size_t i = 0; i < v.size(); ++i) check(v[i], *s.elem, fmt::format("{}[{}]", where, i), out);
      return;
    case Shape::Kind::map: {
      if (!v.is_object()) return wrongType();
      std::string prev;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first && !(prev < it.key())) {
          out.push_back(fmt::format("{}: map keys not in sorted order ({} after {})", where, corvel::goQuote(it.key()),
                                    corvel::goQuote(prev)));
        }
        first = false;
        prev = it.key();
        check(*it, *s.elem, fmt::format("{}.{}", where, it.key()), out);
      }
      return;
    }
    case Shape::Kind::record: {
      if (!v.is_object()) return wrongType();
      std::size_t next = 0;  // index of the earliest field allowed next
      std::vector<bool> seen(s.fields.size(), false);
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const std::string at = where.empty() ? key : where + "." + key;
        auto f = std::find_if(s.fields.begin(), s.fields.end(), [&](const Field& fd) { return fd.key == key; });
        if (f == s.fields.end()) {
          out.push_back(fmt::format("{}: unexpected key", at));
          continue;
        }
        const auto idx = static_cast<std::size_t>(f - s.fields.begin());
        if (seen[idx]) {
          out.push_back(fmt::format("{}: key repeated", at));
          continue;
        }
        if (idx < next) out.push_back(fmt::format("{}: key out of order", at));
        next = std::max(next, idx + 1);
        seen[idx] = true;
        if (f->presence == Presence::omitEmpty && isEmptyValue(*it)) {
          out.push_back(fmt::format("{}: present but empty (it is left out when empty)", at));
        }
        check(*it, *f->shape, at, out);
      }
      for (std::size_t i = 0; i < s.fields.size(); ++i) {
        if (!seen[i] && s.fields[i].presence == Presence::always) {
          out.push_back(fmt::format("{}: missing", where.empty() ? std::string(s.fields[i].key)
                                                                 : where + "." + std::string(s.fields[i].key)));
        }
      }
      return;
    }
  }
}

// Parses exactly one JSON document; a violation when it is none.
bool parseBody(std::string_view body, Json& out, std::string_view what, std::vector<std::string>& violations) {
  out = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    violations.push_back(
        fmt::format("{}: body is not one JSON document: {}", what, corvel::goQuote(body.substr(0, 200))));
    return false;
  }
  return true;
}

// parseBody, and the document must be an object.
bool parseObjectBody(std::string_view body, Json& out, std::string_view what, std::vector<std::string>& violations) {
  if (!parseBody(body, out, what, violations)) return false;
  if (out.is_object()) return true;
  violations.push_back(fmt::format("{}: want an object, got {}", what, out.dump()));
  return false;
}

}  // namespace

std::vector<std::string> checkHeartbeatReport(std::string_view body) {
  std::vector<std::string> out;
  Json doc;
  if (!parseBody(body, doc, "heartbeat", out)) return out;
  check(doc, kHeartbeat, "", out);
  for (auto& v : out) v = "heartbeat: " + v;
  if (doc.is_object()) {
    if (doc.contains("install") && doc["install"].is_object() && doc["install"].value("installing", false) != true) {
      out.push_back("heartbeat: install.installing: must be true when install is sent");
    }
    for (const char* k : {"os", "agent_version"}) {
      if (doc.contains(k) && doc[k].is_string() && doc[k].get<std::string>().empty()) {
        out.push_back(fmt::format("heartbeat: {}: empty", k));
      }
    }
  }
  return out;
}

std::vector<std::string> checkResultBody(std::string_view body) {
  std::vector<std::string> out;
  Json doc;
  if (!parseObjectBody(body, doc, "result", out)) return out;
  auto it = doc.begin();
  if (it == doc.end() || it.key() != "work_id") {
    out.push_back("result: the first key must be work_id");
  } else if (!it->is_string() || it->get<std::string>().empty()) {
    out.push_back("result: work_id must be a non-empty string, got " + it->dump());
  }
  int outcomes = 0;
  for (auto f = doc.begin(); f != doc.end(); ++f) {
    const std::string& k = f.key();
    if (k == "work_id") continue;
    ++outcomes;
    if (k == "regions") {
      check(*f, kRegions, "result.regions", out);
    } else if (k == "embedding") {
      check(*f, kEmbedding, "result.embedding", out);
    } else if (k == "polygon") {
      check(*f, kPolygon, "result.polygon", out);
    } else if (k == "error") {
      if (!f->is_string() || f->get<std::string>().empty()) {
        out.push_back("result.error: want a non-empty string, got " + f->dump());
      }
    } else {
      out.push_back("result." + k + ": unexpected key");
    }
  }
  if (outcomes != 1) {
    out.push_back(fmt::format(
        "result: want exactly one of regions, embedding, polygon, error; got {} keys besides work_id", outcomes));
  }
  return out;
}

std::vector<std::string> checkCarrierResultBody(std::string_view body) {
  std::vector<std::string> out;
  Json doc;
  if (!parseObjectBody(body, doc, "carrier result", out)) return out;
  std::vector<std::string> keys;
  for (auto f = doc.begin(); f != doc.end(); ++f) keys.push_back(f.key());
  const std::vector<std::string> withBody = {"body_base64", "status", "work_id"};
  const std::vector<std::string> withError = {"error", "status", "work_id"};
  if (keys != withBody && keys != withError) {
    out.push_back("carrier result: keys must be body_base64 or error, then status, then work_id; got " + doc.dump());
    return out;
  }
  if (!doc["status"].is_number_integer())
    out.push_back("carrier result.status: want an integer, got " + doc["status"].dump());
  if (!doc["work_id"].is_string()) out.push_back("carrier result.work_id: want a string, got " + doc["work_id"].dump());
  if (doc.contains("error") && (!doc["error"].is_string() || doc["error"].get<std::string>().empty())) {
    out.push_back("carrier result.error: want a non-empty string, got " + doc["error"].dump());
  }
  if (doc.contains("body_base64") && !doc["body_base64"].is_string()) {
    out.push_back("carrier result.body_base64: want a string, got " + doc["body_base64"].dump());
  }
  return out;
}

std::vector<std::string> checkKeyShareBody(std::string_view body) {
  std::vector<std::string> out;
  Json doc;
  if (!parseObjectBody(body, doc, "comicvine-key", out)) return out;
  if (doc.size() != 1 || !doc.contains("key") || !doc["key"].is_string()) {
    out.push_back("comicvine-key: the body must be the one key \"key\" with a string, got " + doc.dump());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Latch, answers, requests

void FakeLatch::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool FakeLatch::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

int FakeLatch::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool FakeLatch::waitWaiting(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
}

void FakeLatch::hold() {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
  --waiting_;
}

FakeAnswer FakeAnswer::json(std::string body, int status) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::text(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = "text/plain; charset=utf-8";
  return a;
}

FakeAnswer FakeAnswer::noContent() {
  FakeAnswer a;
  a.status = 204;
  a.contentType.clear();
  return a;
}

FakeAnswer FakeAnswer::redirect(int status, std::string location) {
  FakeAnswer a;
  a.status = status;
  a.contentType.clear();
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

FakeAnswer FakeAnswer::bytes(std::string body, std::string contentType) {
  FakeAnswer a;
  a.body = std::move(body);
  a.contentType = std::move(contentType);
  return a;
}

std::string FakeRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool FakeRequest::hasHeader(std::string_view name) const { return headers.count(lower(name)) > 0; }

std::string FakeRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------
// The server

FakeLumora::FakeLumora(FakeLumoraOptions options) : opts_(std::move(options)) {
  while (!opts_.prefix.empty() && opts_.prefix.back() == '/') opts_.prefix.pop_back();
  corvel::http::ServerSettings settings;
  settings.keepAlive = false;  // nothing lingers when the fake stops
  server_ = std::make_unique<corvel::http::Server>(
      [this](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) { handle(req, res); },
      settings);
  auto port = server_->bind("127.0.0.1:0");
  if (!port) {
    ADD_FAILURE() << "fake Lumora cannot listen: " << port.error().text();
    return;
  }
  port_ = *port;
  thread_ = std::jthread([this] { (void)server_->serve(); });
}

FakeLumora::~FakeLumora() {
  std::vector<std::shared_ptr<FakeLatch>> latches;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    latches = latches_;
  }
  closeCv_.notify_all();
  for (auto& l : latches) l->release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string FakeLumora::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeLumora::baseUrl() const { return origin() + opts_.prefix; }
std::string FakeLumora::url(std::string_view path) const { return baseUrl() + std::string(path); }

std::string FakeLumora::token() const {
  std::lock_guard lock(mu_);
  return opts_.token;
}

void FakeLumora::setToken(std::string token) {
  std::lock_guard lock(mu_);
  opts_.token = std::move(token);
}

void FakeLumora::setTokenPolicy(FakeTokenPolicy policy) {
  std::lock_guard lock(mu_);
  opts_.tokenPolicy = policy;
}

void FakeLumora::setClaimHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  opts_.claimHold = hold;
}

void FakeLumora::enqueue(std::string path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  queues_[std::move(path)].push_back(std::move(answer));
}

void FakeLumora::setDefault(std::string path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  defaults_.insert_or_assign(std::move(path), std::move(answer));
}

void FakeLumora::respond(std::string path, Responder responder) {
  std::lock_guard lock(mu_);
  responders_.insert_or_assign(std::move(path), std::move(responder));
}

void FakeLumora::serveFile(std::string path, std::string bytes, bool omitContentLength, std::string contentType) {
  FakeAnswer a = FakeAnswer::bytes(std::move(bytes), std::move(contentType));
  a.omitContentLength = omitContentLength;
  std::lock_guard lock(mu_);
  standing_.insert_or_assign(std::move(path), std::move(a));
}

void FakeLumora::redirect(std::string path, int status, std::string location) {
  std::lock_guard lock(mu_);
  standing_.insert_or_assign(std::move(path), FakeAnswer::redirect(status, std::move(location)));
}

void FakeLumora::validate(std::string path, Validator v) {
  std::lock_guard lock(mu_);
  validators_[std::move(path)].push_back(std::move(v));
}

std::vector<FakeRequest> FakeLumora::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeLumora::requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.apiPath == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeLumora::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const FakeRequest& r) { return r.apiPath == path; }));
}

bool FakeLumora::waitFor(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : requests_) {
      if (r.apiPath == path) ++c;
    }
    return c >= n;
  });
}

std::vector<std::string> FakeLumora::violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

std::string FakeLumora::violationText() const {
  std::string out;
  for (const auto& v : violations()) out += v + "\n";
  return out;
}

void FakeLumora::clearViolations() {
  std::lock_guard lock(mu_);
  violations_.clear();
}

std::string FakeLumora::minimalHeartbeatAnswer() { return R"({"machine_id":"fake-machine","nodes":[]})"; }

std::string FakeLumora::ocrHeartbeatAnswer() {
  std::string rows;
  for (const char* f : {"detector.onnx", "PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx",
                        "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    if (!rows.empty()) rows += ",";
    rows +=
        std::string(R"({"task":"ocr","name":"m","file":")") + f + R"(","url":"","sha256":"","size_mb":1,"role":""})";
  }
  return R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","device_kind":"cpu","device_index":0,)"
         R"("may_serve":true,"allowed_tasks":["ocr","embed"]}],"model_specs":[)" +
         rows + "]}";
}

void FakeLumora::addViolation(std::string v) {
  std::lock_guard lock(mu_);
  violations_.push_back(std::move(v));
}

bool FakeLumora::waitClosing(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return closeCv_.wait_for(lock, d, [&] { return closing_; });
}

void FakeLumora::handle(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  FakeRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  r.params.insert(req.params.begin(), req.params.end());
  for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
  r.body = req.body;
  r.remoteAddr = req.remote_addr;
  r.at = std::chrono::steady_clock::now();

  const std::string& prefix = opts_.prefix;  // fixed after construction
  bool inside = true;
  if (prefix.empty()) {
    r.apiPath = r.path;
  } else if (r.path == prefix || r.path.starts_with(prefix + "/")) {
    r.apiPath = r.path.size() == prefix.size() ? "/" : r.path.substr(prefix.size());
  } else {
    inside = false;
    r.apiPath = r.path;
  }

  std::string expectedToken;
  FakeTokenPolicy policy;
  std::vector<Validator> extra;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    expectedToken = opts_.token;
    policy = opts_.tokenPolicy;
    if (auto it = validators_.find(r.apiPath); it != validators_.end()) extra = it->second;
  }
  arrived_.notify_all();

  const std::string what = r.method + " " + r.path;
  if (!inside) {
    addViolation(fmt::format("{}: outside the prefix {}", what, prefix));
    corvel::http::plainError(res, 404, "404 page not found");
    return;
  }

  std::vector<std::string> found;
  const bool nodeApi = r.apiPath.starts_with(kApi);
  if (nodeApi && policy != FakeTokenPolicy::ignore && r.header("X-Node-Token") != expectedToken) {
    if (policy == FakeTokenPolicy::reject) {
      addViolation(fmt::format("{}: X-Node-Token {} (want {})", what,
                               r.hasHeader("X-Node-Token") ? corvel::goQuote(r.header("X-Node-Token")) : "missing",
                               corvel::goQuote(expectedToken)));
    }
    corvel::http::plainError(res, 401, "unauthorized");
    return;
  }

  auto wantMethod = [&](std::string_view m) {
    if (r.method != m) found.push_back(fmt::format("{}: method must be {}", what, m));
  };
  auto wantJsonBody = [&] {
    if (r.header("Content-Type") != "application/json") {
      found.push_back(fmt::format("{}: Content-Type {} (want \"application/json\")", what,
                                  corvel::goQuote(r.header("Content-Type"))));
    }
  };
  auto wantPostedJson = [&](std::vector<std::string> (*check)(std::string_view)) {
    wantMethod("POST");
    wantJsonBody();
    for (auto& v : check(r.body)) found.push_back(std::move(v));
  };
  if (r.apiPath == "/api/node/heartbeat") {
    wantMethod("POST");
    wantJsonBody();
    for (auto& v : checkHeartbeatReport(r.body)) found.push_back(std::move(v));
  } else if (r.apiPath == "/api/node/claim") {
    wantMethod("GET");
    if (r.params.size() != 1 || r.param("node_id").empty()) {
      found.push_back(
          fmt::format("{}: the query must hold exactly a non-empty node_id, got {}", what, corvel::goQuote(r.query)));
    }
    if (!r.body.empty()) found.push_back(what + ": a claim sends no body");
  } else if (r.apiPath == "/api/node/result") {
    wantPostedJson(checkResultBody);
  } else if (r.apiPath == "/api/node/look") {
    wantMethod("GET");
    if (!r.query.empty() || !r.body.empty()) found.push_back(what + ": a look request sends no query and no body");
  } else if (r.apiPath == "/api/node/fetch/claim") {
    wantMethod("GET");
    if (!r.body.empty()) found.push_back(what + ": a claim sends no body");
  } else if (r.apiPath == "/api/node/fetch/result") {
    wantPostedJson(checkCarrierResultBody);
  } else if (r.apiPath == "/api/node/comicvine-key") {
    wantPostedJson(checkKeyShareBody);
  }
  for (const auto& v : extra) v(r, found);
  for (auto& v : found) addViolation(std::move(v));

  send(choose(r), res);
}

FakeAnswer FakeLumora::choose(const FakeRequest& r) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    const std::string& p = r.apiPath;
    if (auto q = queues_.find(p); q != queues_.end() && !q->second.empty()) {
      FakeAnswer a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    }
    if (auto it = responders_.find(p); it != responders_.end()) {
      responder = it->second;
    } else if (auto s = standing_.find(p); s != standing_.end()) {
      return s->second;
    } else if (auto d = defaults_.find(p); d != defaults_.end()) {
      return d->second;
    } else if (p == "/api/node/heartbeat") {
      return FakeAnswer::json(minimalHeartbeatAnswer());
    } else if (p == "/api/node/claim" || p == "/api/node/fetch/claim") {
      FakeAnswer a = FakeAnswer::noContent();
      a.delay = opts_.claimHold;
      return a;
    } else if (p == "/api/node/result" || p == "/api/node/fetch/result" || p == "/api/node/look" ||
               p == "/api/node/comicvine-key") {
      return FakeAnswer::noContent();
    }
  }
  if (responder) return responder(r);
  addViolation(fmt::format("{} {}: unexpected request (nothing scripted for {})", r.method, r.path, r.apiPath));
  return FakeAnswer::text(404, "404 page not found\n");
}

void FakeLumora::send(FakeAnswer a, corvel::http::ServerResponse& res) {
  if (a.delay.count() > 0 && waitClosing(a.delay)) {
    res.status = 503;  // closing: answer at once
    return;
  }
  if (a.hold) {
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = closing_;
      if (!closing && std::find(latches_.begin(), latches_.end(), a.hold) == latches_.end()) latches_.push_back(a.hold);
    }
    if (closing) {
      res.status = 503;
      return;
    }
    a.hold->hold();
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200)) return;
  if (a.endless) {
    auto data = std::make_shared<std::string>(std::move(a.body));
    res.set_chunked_content_provider(a.contentType.empty() ? "application/octet-stream" : a.contentType,
                                     [this, data, sent = a.endless](std::size_t, corvel::http::DataSink& sink) {
                                       {
                                         std::lock_guard lock(mu_);
                                         if (closing_) return false;
                                       }
                                       if (!sink.write(data->data(), data->size())) {
                                         std::lock_guard lock(mu_);
                                         ++endlessCut_[sent.get()];
                                         return false;
                                       }
                                       *sent += data->size();
                                       return true;
                                     });
    return;
  }
  if (a.omitContentLength) {
    auto data = std::make_shared<std::string>(std::move(a.body));
    res.set_chunked_content_provider(a.contentType.empty() ? "application/octet-stream" : a.contentType,
                                     [data](std::size_t offset, corvel::http::DataSink& sink) {
                                       constexpr std::size_t kChunk = 16 * 1024;
                                       if (offset < data->size()) {
                                         const std::size_t n = std::min(kChunk, data->size() - offset);
                                         if (!sink.write(data->data() + offset, n)) return false;
                                       }
                                       if (offset + kChunk >= data->size()) sink.done();
                                       return true;
                                     });
    return;
  }
  if (a.contentType.empty()) {
    res.body = std::move(a.body);
  } else {
    res.set_content(std::move(a.body), a.contentType);
  }
}

void FakeLumora::serveEndless(std::string path, std::string chunk) {
  FakeAnswer a = FakeAnswer::bytes(std::move(chunk));
  a.endless = std::make_shared<std::atomic<std::size_t>>(0);
  std::lock_guard lock(mu_);
  endlessSent_.insert_or_assign(path, a.endless);
  standing_.insert_or_assign(std::move(path), std::move(a));
}

std::size_t FakeLumora::bytesSent(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = endlessSent_.find(path);
  return it == endlessSent_.end() ? 0 : it->second->load();
}

std::size_t FakeLumora::streamsCut(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = endlessSent_.find(path);
  if (it == endlessSent_.end()) return 0;
  auto cut = endlessCut_.find(it->second.get());
  return cut == endlessCut_.end() ? 0 : cut->second;
}

}  // namespace testsupport
