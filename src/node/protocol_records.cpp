// Writing the node's records in the exact form the server reads.
#include "node/protocol_records.h"

#include <type_traits>
#include <utility>

namespace node {

using corvel::json::Writer;

namespace {

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool isMap = false;
template <class K, class T>
inline constexpr bool isMap<std::map<K, T>> = true;

template <class T>
inline constexpr bool isList = false;
template <class T>
inline constexpr bool isList<std::vector<T>> = true;
template <class T, std::size_t N>
inline constexpr bool isList<std::array<T, N>> = true;

template <class T>
bool isEmpty(const T& v) {
  if constexpr (isOptional<T>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void writeValue(Writer& w, const T& v);

// Writes one record as an object by walking its field list.
class fieldWriter {
 public:
  explicit fieldWriter(Writer& w) : w_(w) {}

  template <class T>
  void operator()(std::string_view key, const T& v, unsigned marks = kAlways) {
    if ((marks & kOmitEmpty) != 0 && isEmpty(v)) return;
    w_.key(key);
    writeValue(w_, v);
  }

 private:
  Writer& w_;
};

template <class T>
void writeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (isOptional<T>) {
    if (v) {
      writeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (isMap<T>) {
    w.beginObject();
    for (const auto& [k, x] : v) {
      w.key(k);
      writeValue(w, x);
    }
    w.endObject();
  } else if constexpr (isList<T>) {
    w.beginArray();
    for (const auto& x : v) writeValue(w, x);
    w.endArray();
  } else if constexpr (std::is_same_v<T, taskEvent>) {
    fieldWriter f(w);
    w.beginObject();
    taskEventFields(v, f);
    w.endObject();
  } else if constexpr (requires(const T& t, fieldWriter& f) { T::fields(t, f); }) {
    fieldWriter f(w);
    w.beginObject();
    T::fields(v, f);
    w.endObject();
  } else {
    v.writeJson(w);  // a record of another module (a device)
  }
}

}  // namespace

std::string encodeHeartbeatReport(const heartbeatReport& r) {
  Writer w;
  writeValue(w, r);
  // Strings, integers and booleans only: nothing can fail.
  return std::move(w).finish().value_or(std::string());
}

void nodeDirective::writeJson(Writer& w) const { writeValue(w, *this); }

void modelSpec::writeJson(Writer& w) const { writeValue(w, *this); }

void serverLook::writeJson(Writer& w) const { writeValue(w, *this); }

std::string encodeHeartbeatResponse(const heartbeatResponse& r) {
  Writer w;
  writeValue(w, r);
  return std::move(w).finish().value_or(std::string());
}

corvel::Result<std::string> encodeClaimResponse(const claimResponse& c) {
  Writer w;
  writeValue(w, c);
  return std::move(w).finish();
}

resultBody resultBody::regions(std::string workID, std::vector<models::OCRRegion> v) {
  return {.WorkID = std::move(workID), .kind = Kind::regions, .Regions = std::move(v)};
}

resultBody resultBody::embedding(std::string workID, std::vector<float> v) {
  return {.WorkID = std::move(workID), .kind = Kind::embedding, .Embedding = std::move(v)};
}

resultBody resultBody::polygon(std::string workID, std::vector<polygonPoint> v) {
  return {.WorkID = std::move(workID), .kind = Kind::polygon, .Polygon = std::move(v)};
}

resultBody resultBody::error(std::string workID, std::string text) {
  return {.WorkID = std::move(workID), .kind = Kind::error, .Error = std::move(text)};
}

corvel::Result<std::string> encodeResultBody(const resultBody& r) {
  Writer w;
  w.beginObject();
  w.field("work_id", r.WorkID);
  switch (r.kind) {
    case resultBody::Kind::regions:
      w.key("regions").beginArray();
      for (const auto& region : r.Regions) region.writeJson(w);
      w.endArray();
      break;
    case resultBody::Kind::embedding:
      w.key("embedding").beginArray();
      for (float f : r.Embedding) w.number32(f);
      w.endArray();
      break;
    case resultBody::Kind::polygon:
      w.key("polygon").beginArray();
      for (const auto& p : r.Polygon) w.beginArray().number(p[0]).number(p[1]).endArray();
      w.endArray();
      break;
    case resultBody::Kind::error: w.field("error", r.Error); break;
  }
  w.endObject();
  return std::move(w).finish();
}

}  // namespace node
