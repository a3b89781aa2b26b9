/*
 * Checks the JSON layer in common/json.h against the text Go's encoding/json produces. It covers
 * string quoting and float formatting, and a chained Writer that records the first misuse or
 * unsupported value and reports it from finish. It also covers raw values that are re-checked and
 * re-formatted, parse and parseFirst with Go-worded syntax errors and a depth limit, and typed
 * readers that copy a keyed field into a target. Parsed data is a Value read through
 * nlohmann-style accessors, and results expose has_value() and error().text() with the exact
 * message. The Writer is moved into finish, so each test builds one document and then consumes the
 * writer.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/gotext.h"

namespace corvel::json {
namespace {

// ---- Writing ----

TEST(JsonQuote, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é ☺ 😀 \u00a0 \ufeff", "\"é ☺ 😀 \u00a0 \ufeff\""},
      // Each invalid byte becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << goQuote(c.in);
  }
}

// Digits are the shortest that round-trip. Plain notation is used while the magnitude lies in
// [1e-6, 1e21), and exponent form outside it, with an explicit '+' and no zero padding, as in
// 1e+21 and 1e-7. The literal 9007199254740993.0 is rounded to the nearest double, which prints as
// ...992. NaN and -Inf format as Go's names; the Writer rejects them separately.
TEST(JsonFloat, Float64LikeGoEncoder) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.234e-7, "-1.234e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat64(c.v), c.want) << c.want;
  }
  EXPECT_EQ(formatFloat64(std::nan("")), "NaN");
  EXPECT_EQ(formatFloat64(-std::numeric_limits<double>::infinity()), "-Inf");
}

// Digits are the shortest that round-trip as a float32, so 0.1f prints 0.1 and not the longer
// digits of its float64 widening.
TEST(JsonFloat, Float32ShortestAndComparedAsFloat32) {
  struct Case {
    float v;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {-0.0f, "-0"},
      {0.3f, "0.3"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      // As a float64, 1e-6f is 9.99999997e-07 (below the cut-off); as a
      // float32 it is not, so the plain form wins.
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e-45f, "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat32(c.v), c.want) << c.want;
  }
}

// A nested document with empty and non-empty containers at several depths.
void writeNested(Writer& w) {
  // Empty containers at several depths check that nothing is written between an empty pair of
  // brackets in either mode.
  w.beginObject()
      .field("a", 1)
      .key("b")
      .beginArray()
      .integer(1)
      .integer(2)
      .endArray()
      .key("c")
      .beginObject()
      .endObject()
      .key("d")
      .beginArray()
      .endArray()
      .key("e")
      .beginObject()
      .key("f")
      .beginArray()
      .beginObject()
      .field("g", "h")
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .endObject()
      .endObject();
}

// Writer(2) indents by two spaces per depth and writes ": " after keys, while the default Writer
// writes compact text with no spaces at all.
TEST(JsonWriter, NestedCompactAndIndented) {
  Writer compact;
  writeNested(compact);
  auto c = std::move(compact).finish();
  // ASSERT stops the test before *c is dereferenced on a failed document.
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, R"({"a":1,"b":[1,2],"c":{},"d":[],"e":{"f":[{"g":"h"},[]]}})");

  Writer indented(2);
  writeNested(indented);
  auto i = std::move(indented).finish();
  ASSERT_TRUE(i.has_value()) << i.error().text();
  EXPECT_EQ(*i,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": [\n"
            "      {\n"
            "        \"g\": \"h\"\n"
            "      },\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, ScalarValues) {
  Writer w;
  w.beginArray()
      .string("x<y")
      .boolean(true)
      .boolean(false)
      .null()
      .number(1.5)
      .number(1e21)
      .number32(0.1f)
      .integer(std::numeric_limits<std::int64_t>::min())
      .uinteger(std::numeric_limits<std::uint64_t>::max())
      .beginObject()
      .field("i", std::int64_t{9007199254740993})
      .field("sv", std::string_view("sv"))
      .field("b", false)
      .endObject()
      .endArray();
  auto doc = std::move(w).finish();
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(*doc, R"(["x\u003cy",true,false,null,1.5,1e+21,0.1,-9223372036854775808,18446744073709551615,)"
                  R"({"i":9007199254740993,"sv":"sv","b":false}])");
}

TEST(JsonWriter, OtherIndentsAndTopLevelValues) {
  Writer four(4);
  four.beginArray().string("x").beginObject().field("k", false).endObject().endArray();
  auto a = std::move(four).finish();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "[\n    \"x\",\n    {\n        \"k\": false\n    }\n]");

  Writer empty(2);
  empty.beginObject().endObject();
  EXPECT_EQ(std::move(empty).finish().value(), "{}");

  Writer scalar(2);
  scalar.string("\xff");
  EXPECT_EQ(std::move(scalar).finish().value(), R"("\ufffd")");

  Writer key;
  key.beginObject().field("k\xc3", "v").endObject();
  EXPECT_EQ(std::move(key).finish().value(), R"({"k\ufffd":"v"})");
}

// NaN and the infinities fail the document with Go's unsupported-value text, and positive infinity
// is named with its sign. Each case then writes a second -Inf under y, so a passing row also shows
// that the later failure does not overwrite the first.
TEST(JsonWriter, NonFiniteNumbersFailTheDocument) {
  struct Case {
    double v;
    bool as32;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), false, "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), false, "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), false, "json: unsupported value: -Inf"},
      {std::nan(""), true, "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::infinity(), true, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.beginObject().key("x");
    if (c.as32) {
      // number32 reports the same message after the float conversion, since NaN and infinity
      // survive the cast.
      w.number32(static_cast<float>(c.v));
    } else {
      w.number(c.v);
    }
    w.key("y").number(-std::numeric_limits<double>::infinity()).endObject();  // the first failure is reported
    auto doc = std::move(w).finish();
    ASSERT_FALSE(doc.has_value()) << c.want;
    EXPECT_EQ(doc.error().text(), c.want);
  }
}

TEST(JsonWriter, MisuseIsAnError) {
  // Runs a build step on a fresh writer and returns its error text; an unexpected success returns
  // "no error: " plus the document, so the mismatch shows what was written.
  auto fails = [](auto build) {
    Writer w;
    build(w);
    auto doc = std::move(w).finish();
    if (doc.has_value()) return std::string("no error: ") + *doc;
    return doc.error().text();
  };
  const std::string prefix = "json: writer misuse: ";
  EXPECT_EQ(fails([](Writer& w) { w.beginArray().key("k").integer(1).endArray(); }),
            prefix + "a key outside an object");
  EXPECT_EQ(fails([](Writer& w) { w.beginObject().integer(1).endObject(); }),
            prefix + "a value without a key in an object");
  EXPECT_EQ(fails([](Writer& w) { w.beginObject().endArray(); }), prefix + "endArray without an open array");
  EXPECT_EQ(fails([](Writer& w) { w.beginArray().endObject(); }), prefix + "endObject without an open object");
  // A key with no value before endObject is reported as closing without an open object.
  EXPECT_EQ(fails([](Writer& w) { w.beginObject().key("k").endObject(); }),
            prefix + "endObject without an open object");
  EXPECT_EQ(fails([](Writer& w) { w.beginObject().key("k"); }), prefix + "unfinished document");
  // Extra or missing top-level values are only detected at finish.
  EXPECT_EQ(fails([](Writer& w) { w.integer(1).integer(2); }), prefix + "a second top-level value");
  EXPECT_EQ(fails([](Writer&) {}), prefix + "no value written");
}

// raw inserts already-encoded JSON. In compact mode its whitespace is dropped, and in indented
// mode its containers are re-indented to the current depth. Strings inside it get the same <, >, &
// and U+2028 escaping as quote.
TEST(JsonWriter, RawValuesAreCompactedOrReindented) {
  const std::string raw = "{ \"x\" : [1, 2, {}], \"y\": {\"z\": \"<a>\u2028\"}, \"e\": [ ] }";

  Writer compact;
  compact.beginObject().key("r").raw(raw).field("after", 1).endObject();
  EXPECT_EQ(std::move(compact).finish().value(),
            R"({"r":{"x":[1,2,{}],"y":{"z":"\u003ca\u003e\u2028"},"e":[]},"after":1})");

  Writer indented(2);
  indented.beginObject()
      .key("r")
      .raw(raw)
      .key("list")
      .beginArray()
      .raw("[]")
      .raw("\"a, b: {c}\"")
      .endArray()
      .endObject();
  EXPECT_EQ(std::move(indented).finish().value(),
            "{\n"
            "  \"r\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      2,\n"
            "      {}\n"
            "    ],\n"
            "    \"y\": {\n"
            "      \"z\": \"\\u003ca\\u003e\\u2028\"\n"
            "    },\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"list\": [\n"
            "    [],\n"
            "    \"a, b: {c}\"\n"
            "  ]\n"
            "}");

  Writer escaped;
  // Brackets, commas, colons and escaped quotes inside raw strings must be treated as string
  // content, not structure.
  escaped.raw(R"(["q\"]{,", "\\"])");
  EXPECT_EQ(std::move(escaped).finish().value(), R"(["q\"]{,","\\"])");
}

// An invalid raw value fails the document with Go's MarshalJSON wrapper around the parser's syntax
// message, and empty input counts as invalid.
TEST(JsonWriter, InvalidRawValueFails) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"", "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
      {"{x",
       "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' looking for "
       "beginning of object key string"},
      {"1 2", "json: error calling MarshalJSON for type json.RawMessage: invalid character '2' after top-level value"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.beginArray().raw(c.raw).endArray();
    auto doc = std::move(w).finish();
    ASSERT_FALSE(doc.has_value()) << c.raw;
    EXPECT_EQ(doc.error().text(), c.want);
  }
}

// Writes indented text and parses it back; 0.1 compares exactly because its shortest digits
// round-trip to the same double.
TEST(JsonWriter, RoundTripsThroughTheReader) {
  Writer w(2);
  w.beginObject()
      .field("s", "line\nbreak \"q\" <&> \u2028")
      .key("f")
      .number(0.1)
      .key("n")
      .integer(-7)
      .key("l")
      .beginArray()
      .string("a")
      .null()
      .endArray()
      .endObject();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.has_value());
  auto v = parse(*text);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ((*v)["s"], "line\nbreak \"q\" <&> \u2028");
  EXPECT_EQ((*v)["f"].get<double>(), 0.1);
  EXPECT_EQ((*v)["n"].get<std::int64_t>(), -7);
  EXPECT_EQ((*v)["l"], Value::parse(R"(["a",null])"));
}

// ---- Reading ----

TEST(JsonParse, BuildsValues) {
  // Integers without a sign, including 0, parse as unsigned and negative ones as signed, while a
  // fraction or exponent makes a float even when the value is whole. Integers beyond uint64 or
  // below int64 fall back to float. A repeated key keeps the last value.
  auto v = parse(
      " {\"s\": \"a\\/b\\b\\f\\n\\r\\t\\\"\\\\\", \"neg\": -42, \"pos\": 42, \"zero\": 0, \"frac\": 3.0, "
      "\"exp\": 1e3, \"big\": 18446744073709551615, \"huge\": 18446744073709551616, \"nbig\": -9223372036854775809, "
      "\"t\": true, \"f\": false, \"n\": null, \"a\": [1, [], {}], \"o\": {\"k\": \"v\"}, \"dup\": 1, \"dup\": 2}\n\t");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ((*v)["s"], "a/b\b\f\n\r\t\"\\");
  EXPECT_TRUE((*v)["neg"].is_number_integer() && !(*v)["neg"].is_number_unsigned());
  EXPECT_EQ((*v)["neg"].get<std::int64_t>(), -42);
  EXPECT_TRUE((*v)["pos"].is_number_unsigned());
  EXPECT_EQ((*v)["pos"].get<std::uint64_t>(), 42u);
  EXPECT_TRUE((*v)["zero"].is_number_unsigned());
  EXPECT_TRUE((*v)["frac"].is_number_float());
  EXPECT_TRUE((*v)["exp"].is_number_float());
  EXPECT_EQ((*v)["exp"].get<double>(), 1000.0);
  EXPECT_EQ((*v)["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((*v)["huge"].is_number_float());
  EXPECT_EQ((*v)["huge"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE((*v)["nbig"].is_number_float());
  EXPECT_EQ((*v)["t"], true);
  EXPECT_EQ((*v)["f"], false);
  EXPECT_TRUE((*v)["n"].is_null());
  EXPECT_EQ((*v)["a"], Value::parse("[1,[],{}]"));
  EXPECT_EQ((*v)["o"]["k"], "v");
  EXPECT_EQ((*v)["dup"], 2);
}

TEST(JsonParse, StringsAreLenientLikeGo) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a" + r + "b"},
      {"\"\xe2\x80\"", r + r},
      {"\"\xed\xa0\x80\"", r + r + r},
      {"\"é😀\"", "é😀"},
      {R"("\u00e9\u263A")", "é☺"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", r},
      {R"("\udc00")", r},
      {R"("\ud800x")", r + "x"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\ud800\udc00")", r + "\xf0\x90\x80\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << goQuote(c.in) << ": " << v.error().text();
    EXPECT_EQ(v->get<std::string>(), c.want) << goQuote(c.in);
  }
  // Keys get the same replacement, so the lookup has to use the replaced key.
  auto key = parse("{\"k\xff\": 1}");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->contains("k" + r));
}

// An input and its expected error text, shared by the parse and parseFirst tables.
struct ErrorCase {
  std::string in;
  std::string want;
};

TEST(JsonParse, SyntaxErrorsReadLikeGo) {
  const ErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"[falsy]", "invalid character 'y' in literal false (expecting 'e')"},
      {"\"a\\", "invalid character ' ' in string escape code"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", R"(invalid character '\'' in string escape code)"},
      {"\"\\u12\"", R"(invalid character '"' in \u hexadecimal character escape)"},
      {"\"\\u12", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {"\"\\ud800\\u12x\"", R"(invalid character 'x' in \u hexadecimal character escape)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {std::string("\"\0\"", 3), R"(invalid character '\x00' in string literal)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\xc2\x85", "invalid character '\xc3\x82' looking for beginning of value"},  // 0xC2 read as U+00C2
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v.has_value()) << goQuote(c.in);
    EXPECT_EQ(v.error().text(), c.want) << goQuote(c.in);
  }
}

// A depth of 10000 is accepted and 10001 is rejected, and the message names the bracket that
// crosses the limit, whether '[' or '{'.
TEST(JsonParse, NestingDepthIsLimited) {
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  auto ok = parse(deepest);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_TRUE(ok->is_array());

  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  auto bad = parse(tooDeep);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid character '[' exceeded max depth");
  auto badObject = parseFirst(std::string(10000, '[') + "{}");
  ASSERT_FALSE(badObject.has_value());
  EXPECT_EQ(badObject.error().text(), "invalid character '{' exceeded max depth");
}

// parseFirst stops after the first complete value and ignores what follows, even text that would
// be a syntax error, so "01" yields 0. nlohmann's dump writes a float with a fractional part,
// hence -1500.0.
TEST(JsonParseFirst, TakesTheFirstValueOnly) {
  struct Case {
    std::string in;
    std::string want;  // the value, re-encoded by nlohmann
  };
  const Case cases[] = {
      {"{\"a\":1}\n{\"a\":2}\n", "{\"a\":1}"},
      {"{\"a\":1} trailing garbage", "{\"a\":1}"},
      {"[1]]", "[1]"},
      {"1x", "1"},
      {"01", "0"},
      {"truex", "true"},
      {"\"s\"x", "\"s\""},
      {"  null", "null"},
      {"-1.5e3,", "-1500.0"},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << goQuote(c.in) << ": " << v.error().text();
    EXPECT_EQ(v->dump(), c.want) << goQuote(c.in);
  }
}

// Errors follow Go's Decoder. Input holding no value gives EOF, and input that ends inside a value
// gives "unexpected EOF" instead of the ' ' character messages from parse. Other syntax errors
// read as in parse.
TEST(JsonParseFirst, ErrorsReadLikeADecoder) {
  const ErrorCase cases[] = {
      {"", "EOF"},
      {" \r\n", "EOF"},
      {"[1", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"-x", "invalid character 'x' in numeric literal"},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.in);
    ASSERT_FALSE(v.has_value()) << goQuote(c.in);
    EXPECT_EQ(v.error().text(), c.want) << goQuote(c.in);
  }
}

// ---- Typed readers ----

class JsonReaders : public ::testing::Test {
 protected:
  // Builds one document for every reader test. "big" is one past the int64 maximum, "inf" does not
  // fit a double, "Mixed" differs from a lookup only in case, and badList/badMap each hold a
  // non-string element.
  void SetUp() override {
    auto v = parse(R"({
      "s": "x", "b": true, "neg": -42, "pos": 42, "frac": 3.5, "whole": 3.0, "exp": 1e3,
      "big": 9223372036854775808, "max": 9223372036854775807, "inf": 1e400, "n": null,
      "list": ["a", null, "c"], "empty": [], "badList": ["a", 1],
      "map": {"k": "v", "z": null}, "badMap": {"k": 2}, "Mixed": "y", "obj": {}
    })");
    ASSERT_TRUE(v.has_value()) << v.error().text();
    // ASSERT in SetUp aborts the test before doc_ is used.
    doc_ = std::move(*v);
  }
  Value doc_;
};

// readInt takes signed and unsigned integers within int64 range, and readDouble converts any
// integer. readStringList replaces the target and reads null elements as "". readStringMap merges
// into the existing map, keeping keys the document lacks and reading null as "".
TEST_F(JsonReaders, ReadsPresentValues) {
  std::string s;
  ASSERT_TRUE(readString(doc_, "s", s).has_value());
  EXPECT_EQ(s, "x");
  bool b = false;
  ASSERT_TRUE(readBool(doc_, "b", b).has_value());
  EXPECT_TRUE(b);
  std::int64_t i = 0;
  ASSERT_TRUE(readInt(doc_, "neg", i).has_value());
  EXPECT_EQ(i, -42);
  ASSERT_TRUE(readInt(doc_, "pos", i).has_value());
  EXPECT_EQ(i, 42);
  ASSERT_TRUE(readInt(doc_, "max", i).has_value());
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::max());
  double d = 0;
  ASSERT_TRUE(readDouble(doc_, "frac", d).has_value());
  EXPECT_EQ(d, 3.5);
  ASSERT_TRUE(readDouble(doc_, "neg", d).has_value());
  EXPECT_EQ(d, -42.0);
  ASSERT_TRUE(readDouble(doc_, "big", d).has_value());
  EXPECT_EQ(d, 9223372036854775808.0);
  std::vector<std::string> list{"old"};
  ASSERT_TRUE(readStringList(doc_, "list", list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));  // null elements read as ""
  ASSERT_TRUE(readStringList(doc_, "empty", list).has_value());
  EXPECT_TRUE(list.empty());
  std::map<std::string, std::string> m{{"kept", "1"}, {"k", "old"}};
  ASSERT_TRUE(readStringMap(doc_, "map", m).has_value());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"kept", "1"}, {"k", "v"}, {"z", ""}}));
}

// A missing key and a null value both succeed without touching the target, so defaults set before
// a read survive.
TEST_F(JsonReaders, AbsentOrNullLeavesTheTargetAlone) {
  for (const char* key : {"missing", "n"}) {
    std::string s = "keep";
    bool b = true;
    std::int64_t i = 7;
    double d = 1.25;
    std::vector<std::string> l{"keep"};
    std::map<std::string, std::string> m{{"keep", "1"}};
    EXPECT_TRUE(readString(doc_, key, s).has_value());
    EXPECT_TRUE(readBool(doc_, key, b).has_value());
    EXPECT_TRUE(readInt(doc_, key, i).has_value());
    EXPECT_TRUE(readDouble(doc_, key, d).has_value());
    EXPECT_TRUE(readStringList(doc_, key, l).has_value());
    EXPECT_TRUE(readStringMap(doc_, key, m).has_value());
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(b);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 1.25);
    EXPECT_EQ(l, std::vector<std::string>{"keep"});
    EXPECT_EQ(m.size(), 1u);
  }
  // A document that is not an object has no keys.
  std::string s = "keep";
  EXPECT_TRUE(readString(Value::array(), "s", s).has_value());
  EXPECT_EQ(s, "keep");
}

// An exact key is preferred; otherwise a key equal apart from ASCII case is used, so "mixed" finds
// "Mixed".
TEST_F(JsonReaders, KeysMatchCaseInsensitivelyAfterExactMatch) {
  std::string s;
  ASSERT_TRUE(readString(doc_, "mixed", s).has_value());
  EXPECT_EQ(s, "y");
  auto both = parse(R"({"NAME": "upper", "name": "exact"})");
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(readString(*both, "name", s).has_value());
  EXPECT_EQ(s, "exact");
}

// Error text follows Go's type-mismatch message: the JSON kind, the key as the field path ".key",
// and the Go type. Whole floats such as 3.0 or 1e3 are still refused as int64, and only the
// out-of-range integer names its digits. A bad list or map element reports the element type,
// string.
TEST_F(JsonReaders, WrongTypesAreErrorsNamingTheKey) {
  const std::string p = "json: cannot unmarshal ";
  std::string s = "keep";
  bool b = false;
  std::int64_t i = 7;
  double d = 1.25;
  std::vector<std::string> l{"keep"};
  std::map<std::string, std::string> m{{"keep", "1"}};
  // Turns a Status into its error text, or "ok" on success, so a wrong success shows up in the
  // comparison.
  auto text = [](const Status& st) { return st.has_value() ? std::string("ok") : st.error().text(); };

  EXPECT_EQ(text(readString(doc_, "pos", s)), p + "number into Go struct field .pos of type string");
  EXPECT_EQ(text(readString(doc_, "b", s)), p + "bool into Go struct field .b of type string");
  EXPECT_EQ(text(readString(doc_, "obj", s)), p + "object into Go struct field .obj of type string");
  EXPECT_EQ(text(readBool(doc_, "s", b)), p + "string into Go struct field .s of type bool");
  EXPECT_EQ(text(readInt(doc_, "frac", i)), p + "number into Go struct field .frac of type int64");
  EXPECT_EQ(text(readInt(doc_, "whole", i)), p + "number into Go struct field .whole of type int64");
  EXPECT_EQ(text(readInt(doc_, "exp", i)), p + "number into Go struct field .exp of type int64");
  EXPECT_EQ(text(readInt(doc_, "big", i)), p + "number 9223372036854775808 into Go struct field .big of type int64");
  EXPECT_EQ(text(readInt(doc_, "s", i)), p + "string into Go struct field .s of type int64");
  EXPECT_EQ(text(readDouble(doc_, "inf", d)), p + "number into Go struct field .inf of type float64");
  EXPECT_EQ(text(readDouble(doc_, "list", d)), p + "array into Go struct field .list of type float64");
  EXPECT_EQ(text(readStringList(doc_, "badList", l)), p + "number into Go struct field .badList of type string");
  EXPECT_EQ(text(readStringList(doc_, "s", l)), p + "string into Go struct field .s of type []string");
  EXPECT_EQ(text(readStringMap(doc_, "badMap", m)), p + "number into Go struct field .badMap of type string");
  EXPECT_EQ(text(readStringMap(doc_, "list", m)), p + "array into Go struct field .list of type map[string]string");

  // A failed read changes nothing.
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 1.25);
  EXPECT_EQ(l, std::vector<std::string>{"keep"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"keep", "1"}}));
}

}  // namespace
}  // namespace corvel::json
