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
    where at(std::string_view key) const {
      return {record, path.empty() ? std::string(key) : path + "." + std::string(key)};
    }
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

  // The name in `names` that `key` stands for: the exact name, else one
  // equal apart from ASCII case; empty when none.
  static std::string_view match(const std::vector<std::string_view>& names, std::string_view key) {
    for (std::string_view n : names) {
      if (n == key) return n;
    }
    for (std::string_view n : names) {
      if (corvel::equalFoldASCII(n, key)) return n;
    }
    return {};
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

  // A list of records.
  template <class T>
  void recordList(const where& w, const Value& v, std::vector<T>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return mismatch(w, v, fmt::format("[]main.{}", T::goName));
    out.assign(v.size(), T{});
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_null()) object(w, v[i], out[i]);
    }
  }

  // A record that may be absent: null leaves none, an object a new record.
  template <class T>
  void optRecord(const where& w, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T r;
    if (object(w, v, r)) out = std::move(r);
  }

  // One record's object into `r`; false (and the mismatch noted) when `v` is
  // not an object.
  template <class T>
  bool object(const where& w, const Value& v, T& r) {
    if (!v.is_object()) {
      mismatch(w, v, fmt::format("main.{}", T::goName));
      return false;
    }
    record(where{T::goName, w.path}, v, r);
    return true;
  }

  // The members of record `r` named by the keys of `obj`, by walking its
  // field list; keys that name no field are ignored.
  template <class T>
  void record(const where& base, const Value& obj, T& r) {
    std::vector<std::string_view> names;
    auto collect = [&names](std::string_view key, const auto&, unsigned = kAlways) { names.push_back(key); };
    T::fields(r, collect);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string_view hit = match(names, it.key());
      if (hit.empty()) continue;
      const where w = base.at(hit);
      const Value& v = *it;
      auto readOne = [&](std::string_view key, auto& member, unsigned marks = kAlways) {
        if (key == hit) value(w, v, member, marks);
      };
      T::fields(r, readOne);
    }
  }

  void value(const where& w, const Value& v, std::string& out, unsigned) { str(w, v, out); }
  void value(const where& w, const Value& v, bool& out, unsigned) { boolean(w, v, out); }
  void value(const where& w, const Value& v, std::int64_t& out, unsigned marks) {
    integer(w, v, out, (marks & kGoInt) != 0 ? "int" : "int64");
  }
  void value(const where& w, const Value& v, std::optional<std::int64_t>& out, unsigned) { optInteger(w, v, out); }
  void value(const where& w, const Value& v, std::vector<std::string>& out, unsigned) { stringList(w, v, out); }
  void value(const where& w, const Value& v, std::vector<std::int64_t>& out, unsigned) { integerList(w, v, out); }
  void value(const where& w, const Value& v, std::array<double, 4>& out, unsigned) { box(w, v, out); }
  void value(const where& w, const Value& v, std::map<std::string, std::string>& out, unsigned) {
    stringMap(w, v, out);
  }
  template <class T>
  void value(const where& w, const Value& v, std::vector<T>& out, unsigned) {
    recordList(w, v, out);
  }
  template <class T>
  void value(const where& w, const Value& v, std::optional<T>& out, unsigned) {
    optRecord(w, v, out);
  }

 private:
  std::optional<Error> first_;
};

using where = decoder::where;

// The first JSON value of `body`, checked to be an object (or null) for the
// record named `goType`.
corvel::Result<Value> topLevel(std::string_view body, std::string_view goType) {
  auto doc = corvel::json::parseFirst(body);
  if (!doc) return corvel::propagate(doc);
  if (!doc->is_object() && !doc->is_null()) {
    return corvel::fail(
        fmt::format("json: cannot unmarshal {} into Go value of type main.{}", corvel::json::kindName(*doc), goType));
  }
  return doc;
}

template <class T>
corvel::Result<T> decodeRecord(std::string_view body) {
  auto doc = topLevel(body, T::goName);
  if (!doc) return corvel::propagate(doc);
  T r;
  if (doc->is_null()) return r;
  decoder d;
  d.record(where{T::goName, ""}, *doc, r);
  if (auto e = d.take()) return corvel::fail(std::move(*e));
  return r;
}

}  // namespace

corvel::Result<heartbeatResponse> decodeHeartbeatResponse(std::string_view body) {
  return decodeRecord<heartbeatResponse>(body);
}

corvel::Result<claimResponse> decodeClaimResponse(std::string_view body) { return decodeRecord<claimResponse>(body); }

}  // namespace node
