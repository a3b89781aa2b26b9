// JSON writing and reading.
//
// The writer produces the exact bytes the server side expects: keys in the
// order they are written (records write fields in order, maps sorted), the
// shortest float forms, "<", ">", "&", U+2028 and U+2029 escaped, invalid
// UTF-8 written as U+FFFD. With an indent it writes the two-space form of the
// configuration file. Reading is nlohmann::json with typed field helpers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvel::json {

using Value = nlohmann::json;

class Writer {
 public:
  // indent 0: compact; otherwise that many blanks per level, ": " after keys.
  explicit Writer(int indent = 0);

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& number(double v);   // float64 form; NaN/Inf make the document fail
  Writer& number32(float v);  // float32 shortest form
  Writer& boolean(bool v);
  Writer& null();
  // A value that is already encoded JSON (compact). Inserted as is.
  Writer& raw(std::string_view encoded);

  // Convenience for `"k": v` pairs.
  Writer& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  Writer& field(std::string_view k, const char* v) { return key(k).string(v); }
  Writer& field(std::string_view k, bool v) { return key(k).boolean(v); }
  Writer& field(std::string_view k, std::int64_t v) { return key(k).integer(v); }
  Writer& field(std::string_view k, int v) { return key(k).integer(v); }

  // The document; an error when a value could not be encoded (NaN, Inf).
  Result<std::string> finish() &&;
  const std::string& text() const { return out_; }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  int indent_;
  struct Level {
    bool array;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  bool failed_ = false;
  std::string failure_;
};

// A JSON string literal in the writer's escaping.
std::string quote(std::string_view s);
// Float texts as the writer writes them.
std::string formatFloat64(double v);
std::string formatFloat32(float v);

// Parses exactly one JSON value (white space around it allowed).
Result<Value> parse(std::string_view text);
// Parses the first JSON value and ignores whatever follows it (a stream
// decoder's single Decode).
Result<Value> parseFirst(std::string_view text);

// How the server's decoder names a JSON value in a type error: "string",
// "bool", "array", "object", "null" or "number". With `numberValue` a number
// is named with its value, as for a number that does not fit its field
// ("number 1.5", "number 9223372036854775808").
std::string kindName(const Value& v, bool numberValue = false);

// The value for `key` in an object: the exact key, else (as Go matches
// struct fields) a key equal to it apart from ASCII case. nullptr when absent
// or null, which both leave a field as it was.
const Value* findField(const Value& obj, std::string_view key);

// Typed readers for one key of an object. An absent key or null leaves `out`
// unchanged and succeeds; a value of the wrong type is an error naming the key.
Status readString(const Value& obj, std::string_view key, std::string& out);
Status readBool(const Value& obj, std::string_view key, bool& out);
Status readInt(const Value& obj, std::string_view key, std::int64_t& out);
Status readDouble(const Value& obj, std::string_view key, double& out);
Status readStringList(const Value& obj, std::string_view key, std::vector<std::string>& out);
Status readStringMap(const Value& obj, std::string_view key, std::map<std::string, std::string>& out);

}  // namespace corvel::json
