// Reading the server's answers the way its own decoder reads what it
// writes: see protocol_records.h.
#include "node/protocol_records.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "common/gotext.h"

namespace node {

using corvel::Error;
using corvel::json::Value;

namespace {

// Decoding state: like Go's decoder, a value of the wrong type is noted and
// decoding goes on; the first such error is the result.
class decoder {
 public:
  // The record being filled (its Go type name) and the key path from the
  // top-level record ("nodes.device_index").
  struct where {
    std::string_view record;
    std::string path;
    where at(std::string_view key) const { return {record, path.empty() ? std::string(key) : path + "." + std::string(key)}; }
  };

  void mismatch(const where& w, const Value& got, std::string_view type) {
    if (first_) return;
    first_.emplace(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                               corvel::json::kindName(got), w.record, w.path, type));
  }
  void mismatchNumber(const where& w, const Value& got, std::string_view type) {
    if (first_) return;
    first_.emplace(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                               corvel::json::kindName(got, true), w.record, w.path, type));
  }
  std::optional<Error> take() { return std::move(first_); }

  // Calls fn(name, value) for each key of `obj` that names one of `names`:
  // the exact name, else one equal apart from ASCII case.
  template <class Fn>
  static void fields(const Value& obj, std::initializer_list<std::string_view> names, Fn fn) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      std::string_view hit;
      for (std::string_view n : names) {
        if (n == k) {
          hit = n;
          break;
        }
      }
      if (hit.empty()) {
        for (std::string_view n : names) {
          if (corvel::equalFoldASCII(n, k)) {
            hit = n;
            break;
          }
        }
      }
      if (!hit.empty()) fn(hit, *it);
    }
  }

  void str(const where& w, const Value& v, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return mismatch(w, v, "string");
    out = v.get<std::string>();
  }

  void boolean(const where& w, const Value& v, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return mismatch(w, v, "bool");
    out = v.get<bool>();
  }

  // A whole number that fits 64 bits; "3.0" and "1e2" are not integers here.
  void integer(const where& w, const Value& v, std::int64_t& out, std::string_view type) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return mismatchNumber(w, v, type);
      out = static_cast<std::int64_t>(u);
      return;
    }
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return;
    }
    if (v.is_number()) return mismatchNumber(w, v, type);
    mismatch(w, v, type);
  }

  void optInteger(const where& w, const Value& v, std::optional<std::int64_t>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    std::int64_t n = 0;
    const bool had = first_.has_value();
    integer(w, v, n, "int");
    if (!had && first_) return;  // not an integer: the answer is refused anyway
    out = n;
  }

  void number(const where& w, const Value& v, double& out) {
    if (v.is_null()) return;
    if (!v.is_number()) return mismatch(w, v, "float64");
    const double d = v.get<double>();
    if (!std::isfinite(d)) return mismatchNumber(w, v, "float64");
    out = d;
  }

  void stringList(const where& w, const Value& v, std::vector<std::string>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return mismatch(w, v, "[]string");
    out.assign(v.size(), std::string());
    for (std::size_t i = 0; i < v.size(); ++i) str(w, v[i], out[i]);
  }

  void integerList(const where& w, const Value& v, std::vector<std::int64_t>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return mismatch(w, v, "[]int64");
    out.assign(v.size(), 0);
    for (std::size_t i = 0; i < v.size(); ++i) integer(w, v[i], out[i], "int64");
  }

  // A Go [4]float64: extra elements are ignored, missing ones stay 0.
  void box(const where& w, const Value& v, std::array<double, 4>& out) {
    if (v.is_null()) return;
    if (!v.is_array()) return mismatch(w, v, "[4]float64");
    out = {};
    for (std::size_t i = 0; i < v.size() && i < out.size(); ++i) number(w, v[i], out[i]);
  }

  void stringMap(const where& w, const Value& v, std::map<std::string, std::string>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) return mismatch(w, v, "map[string]string");
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string s;
      str(w, *it, s);
      out[it.key()] = std::move(s);
    }
  }

  // A list of records, each read by `one`.
  template <class T, class One>
  void recordList(const where& w, const Value& v, std::vector<T>& out, std::string_view goType, One one) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return mismatch(w, v, fmt::format("[]main.{}", goType));
    out.assign(v.size(), T{});
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Value& e = v[i];
      if (e.is_null()) continue;
      if (!e.is_object()) {
        mismatch(w, e, fmt::format("main.{}", goType));
        continue;
      }
      one(where{goType, w.path}, e, out[i]);
    }
  }

 private:
  std::optional<Error> first_;
};

using where = decoder::where;

void readDirective(decoder& d, const where& base, const Value& obj, nodeDirective& n) {
  decoder::fields(obj,
                  {"node_id", "name", "device_index", "device_kind", "may_serve", "reason", "schedule", "enabled",
                   "admin_disabled", "connection_scope", "vram_mb", "gpu", "max_pages_per_day", "max_archives_per_day",
                   "pages_used", "archives_used", "allowed_tasks"},
                  [&](std::string_view k, const Value& v) {
                    const where w = base.at(k);
                    if (k == "node_id") d.str(w, v, n.NodeID);
                    else if (k == "name") d.str(w, v, n.Name);
                    else if (k == "device_index") d.optInteger(w, v, n.DeviceIndex);
                    else if (k == "device_kind") d.str(w, v, n.DeviceKind);
                    else if (k == "may_serve") d.boolean(w, v, n.MayServe);
                    else if (k == "reason") d.str(w, v, n.Reason);
                    else if (k == "schedule") d.str(w, v, n.Schedule);
                    else if (k == "enabled") d.boolean(w, v, n.Enabled);
                    else if (k == "admin_disabled") d.boolean(w, v, n.AdminDisabled);
                    else if (k == "connection_scope") d.str(w, v, n.ConnectionScope);
                    else if (k == "vram_mb") d.optInteger(w, v, n.VramMB);
                    else if (k == "gpu") d.str(w, v, n.GPU);
                    else if (k == "max_pages_per_day") d.optInteger(w, v, n.MaxPagesPerDay);
                    else if (k == "max_archives_per_day") d.optInteger(w, v, n.MaxArchivesPerDay);
                    else if (k == "pages_used") d.integer(w, v, n.PagesUsed, "int");
                    else if (k == "archives_used") d.integer(w, v, n.ArchivesUsed, "int");
                    else if (k == "allowed_tasks") d.stringList(w, v, n.AllowedTasks);
                  });
}

void readModelSpec(decoder& d, const where& base, const Value& obj, modelSpec& m) {
  decoder::fields(obj, {"task", "name", "file", "url", "sha256", "size_mb", "role", "deprecated"},
                  [&](std::string_view k, const Value& v) {
                    const where w = base.at(k);
                    if (k == "task") d.str(w, v, m.Task);
                    else if (k == "name") d.str(w, v, m.Name);
                    else if (k == "file") d.str(w, v, m.File);
                    else if (k == "url") d.str(w, v, m.URL);
                    else if (k == "sha256") d.str(w, v, m.SHA256);
                    else if (k == "size_mb") d.integer(w, v, m.SizeMB, "int64");
                    else if (k == "role") d.str(w, v, m.Role);
                    else if (k == "deprecated") d.boolean(w, v, m.Deprecated);
                  });
}

void readLook(decoder& d, const where& base, const Value& v, std::optional<serverLook>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) return d.mismatch(base, v, "main.serverLook");
  serverLook look;
  const where inner{"serverLook", base.path};
  decoder::fields(v, {"vars", "classes", "at"}, [&](std::string_view k, const Value& f) {
    const where w = inner.at(k);
    if (k == "vars") d.stringMap(w, f, look.Vars);
    else if (k == "classes") d.stringList(w, f, look.Classes);
    else if (k == "at") d.str(w, f, look.At);
  });
  out = std::move(look);
}

// The first JSON value of `body`, checked to be an object (or null) for the
// record named `goType`.
corvel::Result<Value> topLevel(std::string_view body, std::string_view goType) {
  auto doc = corvel::json::parseFirst(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return corvel::fail(fmt::format("json: cannot unmarshal {} into Go value of type main.{}",
                                    corvel::json::kindName(*doc), goType));
  }
  return doc;
}

}  // namespace

corvel::Result<heartbeatResponse> decodeHeartbeatResponse(std::string_view body) {
  auto doc = topLevel(body, "heartbeatResponse");
  if (!doc) return std::unexpected(doc.error());
  heartbeatResponse r;
  if (doc->is_null()) return r;
  decoder d;
  const where top{"heartbeatResponse", ""};
  decoder::fields(*doc,
                  {"machine_id", "nodes", "preferred_variant", "look", "model_specs", "prefetch_tasks", "libraries",
                   "comic_vine_key", "takes_comic_vine_key", "folders_off", "node_id", "name", "may_serve", "reason"},
                  [&](std::string_view k, const Value& v) {
                    const where w = top.at(k);
                    if (k == "machine_id") {
                      d.str(w, v, r.MachineID);
                    } else if (k == "nodes") {
                      d.recordList(w, v, r.Nodes, "nodeDirective",
                                   [&](const where& at, const Value& e, nodeDirective& n) { readDirective(d, at, e, n); });
                    } else if (k == "preferred_variant") {
                      d.str(w, v, r.PreferredVariant);
                    } else if (k == "look") {
                      readLook(d, w, v, r.Look);
                    } else if (k == "model_specs") {
                      d.recordList(w, v, r.ModelSpecs, "modelSpec",
                                   [&](const where& at, const Value& e, modelSpec& m) { readModelSpec(d, at, e, m); });
                    } else if (k == "prefetch_tasks") {
                      d.stringList(w, v, r.PrefetchTasks);
                    } else if (k == "libraries") {
                      d.stringList(w, v, r.Libraries);
                    } else if (k == "comic_vine_key") {
                      d.str(w, v, r.ComicVineKey);
                    } else if (k == "takes_comic_vine_key") {
                      d.boolean(w, v, r.TakesComicVineKey);
                    } else if (k == "folders_off") {
                      d.str(w, v, r.FoldersOff);
                    } else if (k == "node_id") {
                      d.str(w, v, r.NodeID);
                    } else if (k == "name") {
                      d.str(w, v, r.Name);
                    } else if (k == "may_serve") {
                      d.boolean(w, v, r.MayServe);
                    } else if (k == "reason") {
                      d.str(w, v, r.Reason);
                    }
                  });
  if (auto e = d.take()) return corvel::fail(std::move(*e));
  return r;
}

corvel::Result<claimResponse> decodeClaimResponse(std::string_view body) {
  auto doc = topLevel(body, "claimResponse");
  if (!doc) return std::unexpected(doc.error());
  claimResponse c;
  if (doc->is_null()) return c;
  decoder d;
  const where top{"claimResponse", ""};
  decoder::fields(*doc, {"work_id", "task", "text", "token_ids", "mime", "image_base64", "rtl", "box", "label"},
                  [&](std::string_view k, const Value& v) {
                    const where w = top.at(k);
                    if (k == "work_id") d.str(w, v, c.WorkID);
                    else if (k == "task") d.str(w, v, c.Task);
                    else if (k == "text") d.str(w, v, c.Text);
                    else if (k == "token_ids") d.integerList(w, v, c.TokenIDs);
                    else if (k == "mime") d.str(w, v, c.Mime);
                    else if (k == "image_base64") d.str(w, v, c.ImageBase64);
                    else if (k == "rtl") d.boolean(w, v, c.RTL);
                    else if (k == "box") d.box(w, v, c.Box);
                    else if (k == "label") d.str(w, v, c.Label);
                  });
  if (auto e = d.take()) return corvel::fail(std::move(*e));
  return c;
}

}  // namespace node
