// Field lists of the node's JSON records and the writer that walks them.
//
// A record lists its fields once, in file or wire order, in a static
// `fields(self, visit)`: visit(key, member, marks). The writer here and each
// record's reader walk that list, so a key is spelled in one place.
//
// The writer puts keys in field order, maps sorted by key, leaves out a field
// marked kOmitEmpty when it is empty (an absent optional, an empty string,
// list or map, false), and writes an absent optional otherwise as null.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"

namespace node {

// Marks on a field in a record's field list.
enum fieldMark : unsigned {
  kAlways = 0,
  kOmitEmpty = 1,  // left out of the JSON when empty (an absent optional too)
  kGoInt = 2,      // an integer the server declares as Go's int (so named in type errors)
};

namespace records {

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
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (isOptional<T>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void writeValue(corvel::json::Writer& w, const T& v);

// Writes one record's fields by walking its field list.
class fieldWriter {
 public:
  explicit fieldWriter(corvel::json::Writer& w) : w_(w) {}

  template <class T>
  void operator()(std::string_view key, const T& v, unsigned marks = kAlways) {
    if ((marks & kOmitEmpty) != 0 && isEmpty(v)) return;
    w_.key(key);
    writeValue(w_, v);
  }

 private:
  corvel::json::Writer& w_;
};

template <class T>
void writeValue(corvel::json::Writer& w, const T& v) {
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
  } else if constexpr (requires(const T& t, fieldWriter& f) { T::fields(t, f); }) {
    fieldWriter f(w);
    w.beginObject();
    T::fields(v, f);
    w.endObject();
  } else {
    v.writeJson(w);  // a record of another module (a device)
  }
}

}  // namespace records
}  // namespace node
