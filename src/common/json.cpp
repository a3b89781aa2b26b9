// The writer follows Go's encoding/json byte for byte (Marshal, and
// MarshalIndent with an empty prefix). The reader is a small scanner with
// the grammar, error sentences and leniencies of Go's decoder (invalid UTF-8
// and unpaired surrogate escapes become U+FFFD); it builds nlohmann values.
#include "common/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/gotext.h"

namespace corvel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Parser::run refuses to open another object or array once this many are already open on its
// stack, and reports "exceeded max depth".
constexpr std::size_t kMaxDepth = 10000;  // Go's limit on nesting

// Go's appendString with HTML escaping on (what Marshal does).
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // `start` marks the first byte not yet copied. flush copies the pending run [start, i) in one
  // append, so printable ASCII and valid multi-byte sequences are copied in bulk rather than byte
  // by byte.
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII joins the pending run unchanged, except the quote, the backslash and the
      // three HTML-sensitive bytes.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      // The escaped byte is skipped and a new pending run starts after it.
      start = ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.width == 1 && d.rune == 0xFFFD) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Both separators are three bytes in UTF-8, which is why the index advances by a fixed 3.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // Any other valid sequence stays whole in the pending run.
    i += static_cast<std::size_t>(d.width);
  }
  // The last pending run is copied before the closing quote.
  flush();
  out += '"';
}

// The text strconv.FormatFloat(v, 'g', -1, bits) gives a non-finite value.
std::string nonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  // This is only reached for non-finite values, so anything that is not NaN is an infinity and its
  // sign picks the text.
  return v > 0 ? "+Inf" : "-Inf";
}

// Go's float encoder: the shortest digits that read back as the same value,
// in 'f' form, or in 'e' form for very small and very large magnitudes with a
// one-digit negative exponent left unpadded ("1e-7", but "1e+21").
template <class F>
std::string formatFloat(F v) {
  if (!std::isfinite(v)) return nonFiniteText(static_cast<double>(v));
  const F abs = std::fabs(v);
  // Zero never takes the exponent form. The bounds are converted to F, so for float they are
  // float-rounded. For example, 1e21 gives "1e+21", 0.000001 gives "0.000001", and 1e-7 gives
  // "1e-7".
  const bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  // The shortest digits come in scientific form ("-1.2345e+02"); the 'f'
  // form is built from them, since to_chars' own fixed form prints every
  // digit of a large integral value ("100000002004087734272" for 1e20f).
  char buf[64];
  // With no precision given, to_chars in scientific form yields the shortest digits that read back
  // as the same value. For example, 123.45 gives "1.2345e+02".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  if (exponent) {
    const std::size_t n = s.size();
    // This drops the zero of a one-digit negative exponent, so "1e-07" becomes "1e-7". "1e-10" is
    // left alone because s[n-2] is '1', and a positive exponent such as "e+21" is never touched.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  const std::size_t e = s.find('e');
  // The exponent after 'e' places the decimal point. `digits` collects the mantissa without its
  // sign and point.
  const int exp10 = std::atoi(s.c_str() + e + 1);
  const bool neg = s[0] == '-';
  std::string digits;
  for (std::size_t i = neg ? 1 : 0; i < e; ++i) {
    if (s[i] != '.') digits += s[i];
  }
  std::string out = neg ? "-" : "";
  // For "-1.2345e+02", digits is "12345" and point is 3, giving "-123.45". For "5e-03", point is
  // -2, giving "0.005". For "1e+20", point is 21 and ndigits is 1, giving "1" followed by twenty
  // zeros.
  const int point = exp10 + 1;  // digits before the decimal point
  const int ndigits = static_cast<int>(digits.size());
  // Zero comes out of to_chars as "0e+00", so digits is "0". Negative zero keeps its sign and
  // gives "-0".
  if (digits == "0") {
    out += '0';
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Only JSON's four white-space bytes count. The reader treats any other Unicode space outside a
// string as a syntax error.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character in a syntax error, as Go's scanner quotes it: the byte read
// as a Latin-1 code point.
std::string quoteChar(unsigned char c) {
  // The byte is taken as a code point from U+0000 to U+00FF, encoded in UTF-8 and quoted by
  // goQuote, with the double quotes then swapped for single quotes. The apostrophe needs an escape
  // in that form and the double quote does not, hence these two cases.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  appendRune(utf8, c);
  const std::string q = goQuote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Copies already validated JSON into `out` the way Marshal treats a raw
// message: white space between tokens removed, "<", ">", "&", U+2028 and
// U+2029 escaped, and with an indent the layout of MarshalIndent at `depth`.
void appendReformatted(std::string& out, std::string_view s, int indent, std::size_t depth) {
  // The line break uses the current `depth`, which the loop raises and lowers as brackets open and
  // close.
  auto newline = [&] {
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  };
  bool inString = false;
  bool needIndent = false;  // after "{" or "[": the newline waits until we know it is not empty
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      // An escape pair is copied as two bytes, so an escaped quote never ends the string.
      if (c == '\\' && i + 1 < s.size()) {
        out += c;
        out += s[++i];
        continue;
      }
      // The closing quote still reaches the final else below and is copied.
      if (c == '"') inString = false;
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 0xF];
      } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += c;
      }
      continue;
    }
    // Outside strings all white space is dropped, and the layout is rebuilt from the brackets
    // alone.
    if (isJSONSpace(c)) continue;
    // The first token after an opening bracket, unless it is the matching closer, raises depth and
    // starts a new line. This is why "[]" and "{}" stay on one line.
    if (indent > 0 && needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    if (c == '"') inString = true;
    // In compact form every byte that is not white space is copied as it is.
    if (indent == 0) {
      out += c;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += ": "; break;
      case '}':
      case ']':
        // An empty container closes at once, and depth is unchanged because it was never raised.
        // Otherwise depth falls back and the closer gets its own line. With indent 2 at depth 0,
        // "[1,2]" becomes "[\n  1,\n  2\n]".
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

// ---- Reading ----

enum class Mode { whole, first };

// Reads one JSON value with an explicit stack of open containers instead of recursion, so nesting
// is bounded by kMaxDepth rather than by the call stack. In Mode::whole only white space may
// follow the value. In Mode::first reading stops after the first value, and an early end is
// reported with Go's EOF texts.
class Parser {
 public:
  Parser(std::string_view text, Mode mode) : s_(text), mode_(mode) {}

  Result<Value> run();

 private:
  // value expects any value. arrayFirst is just after '[', where ']' may also come. objectFirst is
  // just after '{', where a key or '}' may come. objectKey is after a comma inside an object and
  // accepts only a key. afterElement and afterPair expect a comma or the matching closer.
  enum class State { value, arrayFirst, afterElement, objectFirst, objectKey, colon, afterPair };
  // An open container under construction. `key` holds the last key read while its value is still
  // pending.
  struct Frame {
    bool object;
    Value v;
    std::string key;
  };

  bool atEnd() const { return pos_ >= s_.size(); }
  // This requires !atEnd(); every caller checks that first.
  unsigned char cur() const { return static_cast<unsigned char>(s_[pos_]); }
  void skipSpace() {
    while (!atEnd() && isJSONSpace(s_[pos_])) ++pos_;
  }
  // The message reads, for example, "invalid character 'x' looking for beginning of value".
  static std::unexpected<Error> syntax(unsigned char c, std::string_view context) {
    return fail("invalid character " + quoteChar(c) + " " + std::string(context));
  }
  // The input ended between tokens.
  std::unexpected<Error> endOfInput() const {
    // In first mode, an empty or blank input gives "EOF". Once any byte of a token has been seen,
    // the text is "unexpected EOF".
    if (mode_ == Mode::first) return fail(sawValue_ ? "unexpected EOF" : "EOF");
    return fail("unexpected end of JSON input");
  }
  // The input ended inside a token where Go's end-of-input check, which
  // feeds the scanner a blank, finds that blank invalid.
  std::unexpected<Error> endInToken(std::string_view context) const {
    if (mode_ == Mode::first) return fail("unexpected EOF");
    // In whole mode, "tru" gives "invalid character ' ' in literal true (expecting 'e')".
    return syntax(' ', context);
  }

  Status parseString(std::string& out);
  Status parseHex4(char32_t& r);
  Result<Value> parseNumber();
  Status parseLiteral(std::string_view word);

  std::string_view s_;
  Mode mode_;
  std::size_t pos_ = 0;
  // Set once a byte other than white space has been reached.
  bool sawValue_ = false;
};

Result<Value> Parser::run() {
  std::vector<Frame> stack;
  State st = State::value;
  Value done;
  // Each turn skips white space and looks at one byte. Depending on the state, it either consumes
  // that byte or reads a whole scalar. `complete` holds a value that has just finished, either a
  // scalar or a closed container.
  for (;;) {
    skipSpace();
    // End of input before the top-level value is finished is always an error, even inside an open
    // container.
    if (atEnd()) return endOfInput();
    sawValue_ = true;
    const unsigned char c = cur();
    std::optional<Value> complete;

    switch (st) {
      case State::arrayFirst:
      case State::value:
        if (st == State::arrayFirst && c == ']') {
          ++pos_;
          complete = std::move(stack.back().v);
          stack.pop_back();
          break;
        }
        if (c == '{' || c == '[') {
          // With kMaxDepth frames already open, any further bracket fails here before the stack
          // grows.
          if (stack.size() >= kMaxDepth) return syntax(c, "exceeded max depth");
          ++pos_;
          const bool object = c == '{';
          stack.push_back(Frame{object, object ? Value::object() : Value::array(), {}});
          st = object ? State::objectFirst : State::arrayFirst;
          break;
        }
        if (c == '"') {
          std::string str;
          if (auto r = parseString(str); !r) return propagate(r);
          complete = Value(std::move(str));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          auto num = parseNumber();
          if (!num) return propagate(num);
          complete = std::move(*num);
        } else if (c == 't' || c == 'f' || c == 'n') {
          const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          if (auto r = parseLiteral(word); !r) return propagate(r);
          // parseLiteral has already confirmed the whole word, so its first byte picks the value.
          complete = c == 'n' ? Value() : Value(c == 't');
        } else {
          return syntax(c, "looking for beginning of value");
        }
        break;
      case State::objectFirst:
      case State::objectKey:
        if (st == State::objectFirst && c == '}') {
          ++pos_;
          complete = std::move(stack.back().v);
          stack.pop_back();
          break;
        }
        if (c != '"') return syntax(c, "looking for beginning of object key string");
        stack.back().key.clear();
        // The key is parsed straight into the frame, so it is there when its value completes.
        if (auto r = parseString(stack.back().key); !r) return propagate(r);
        st = State::colon;
        break;
      case State::colon:
        if (c != ':') return syntax(c, "after object key");
        ++pos_;
        st = State::value;
        break;
      case State::afterPair:
      case State::afterElement: {
        const bool object = st == State::afterPair;
        if (c == ',') {
          ++pos_;
          st = object ? State::objectKey : State::value;
        } else if (c == (object ? '}' : ']')) {
          ++pos_;
          complete = std::move(stack.back().v);
          stack.pop_back();
        } else {
          return syntax(c, object ? "after object key:value pair" : "after array element");
        }
        break;
      }
    }

    // If no value was finished this turn, the loop goes on reading tokens in the new state.
    if (!complete) continue;
    // The top-level value is done when no container remains open. In first mode, nothing after it
    // is read.
    if (stack.empty()) {
      done = std::move(*complete);
      break;
    }
    Frame& top = stack.back();
    if (top.object) {
      top.v[top.key] = std::move(*complete);  // a repeated key: the last one wins
      st = State::afterPair;
    } else {
      top.v.push_back(std::move(*complete));
      st = State::afterElement;
    }
  }

  // Only whole mode checks the rest of the input. For example, "1 2" fails on '2' "after top-level
  // value".
  if (mode_ == Mode::whole) {
    skipSpace();
    if (!atEnd()) return syntax(cur(), "after top-level value");
  }
  return done;
}

// Reads exactly four hex digits of either case, most significant first. For example, "00e9" gives
// 0xE9.
Status Parser::parseHex4(char32_t& r) {
  r = 0;
  for (int k = 0; k < 4; ++k) {
    if (atEnd()) return endInToken("in \\u hexadecimal character escape");
    const unsigned char c = cur();
    const int v = hexValue(static_cast<char>(c));
    if (v < 0) return syntax(c, "in \\u hexadecimal character escape");
    r = r << 4 | static_cast<char32_t>(v);
    ++pos_;
  }
  return ok();
}

// Reads a string literal at pos_ (the opening quote) into `out`.
Status Parser::parseString(std::string& out) {
  // On success, pos_ ends just past the closing quote.
  ++pos_;
  for (;;) {
    if (atEnd()) return endOfInput();
    const unsigned char c = cur();
    if (c == '"') {
      ++pos_;
      return ok();
    }
    // Raw bytes below 0x20 must be escaped inside a JSON string.
    if (c < 0x20) return syntax(c, "in string literal");
    if (c >= 0x80) {
      const DecodedRune d = decodeRune(s_.substr(pos_));
      // Each byte that starts no valid sequence becomes the three-byte U+FFFD, and reading resumes
      // at the next byte. Valid sequences are copied unchanged.
      if (d.width == 1 && d.rune == 0xFFFD) {
        appendRune(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, static_cast<std::size_t>(d.width)));
      }
      pos_ += static_cast<std::size_t>(d.width);
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (atEnd()) return endInToken("in string escape code");
    const unsigned char e = cur();
    ++pos_;
    switch (e) {
      case '"':
      case '\\':
      case '/': out += static_cast<char>(e); break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r;
        if (auto h = parseHex4(r); !h) return h;
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate counts only as the first half of a pair written as
          // a second escape right after it; otherwise it reads as U+FFFD and
          // whatever follows is read on its own.
          char32_t low = 0;
          const std::size_t save = pos_;
          const bool pair = r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                            (pos_ += 2, parseHex4(low).has_value()) && low >= 0xDC00 && low < 0xE000;
          if (pair) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else {
            // A lone high surrogate, a low surrogate coming first, or a high surrogate followed by
            // anything else all become U+FFFD. The text after it is read again on the next turn.
            pos_ = save;
            r = 0xFFFD;
          }
        }
        appendRune(out, r);
        break;
      }
      // pos_ is left on the byte after the backslash, which is also the byte the error names.
      default: --pos_; return syntax(e, "in string escape code");
    }
  }
}

// The first letter was already matched by run(); the rest of the word is compared byte by byte. A
// failure reads, for example, "in literal null (expecting 'u')".
Status Parser::parseLiteral(std::string_view word) {
  ++pos_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    const std::string context = fmt::format("in literal {} (expecting '{}')", word, word[k]);
    if (atEnd()) return endInToken(context);
    if (cur() != static_cast<unsigned char>(word[k])) return syntax(cur(), context);
    ++pos_;
  }
  return ok();
}

// Follows the JSON number grammar: an optional '-', then either a single '0' or a run of digits,
// then an optional fraction and an optional exponent. Because a leading zero takes only itself,
// "01" yields 0, and the '1' then fails in run().
Result<Value> Parser::parseNumber() {
  const std::size_t start = pos_;
  auto digit = [&] { return !atEnd() && cur() >= '0' && cur() <= '9'; };
  auto digits = [&] {
    while (digit()) ++pos_;
  };
  bool integral = true;
  if (cur() == '-') {
    ++pos_;
    if (atEnd()) return endInToken("in numeric literal");
    if (!digit()) return syntax(cur(), "in numeric literal");
  }
  // cur() is valid here: run() calls this only on '-' or a digit, and after '-' a digit has been
  // checked.
  if (cur() == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (!atEnd() && cur() == '.') {
    integral = false;
    ++pos_;
    if (atEnd()) return endInToken("after decimal point in numeric literal");
    if (!digit()) return syntax(cur(), "after decimal point in numeric literal");
    digits();
  }
  if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
    integral = false;
    ++pos_;
    if (!atEnd() && (cur() == '+' || cur() == '-')) ++pos_;
    if (atEnd()) return endInToken("in exponent of numeric literal");
    if (!digit()) return syntax(cur(), "in exponent of numeric literal");
    digits();
  }
  const std::string_view text = s_.substr(start, pos_ - start);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // A value too large for 64 bits makes from_chars fail, and it then falls through to strtod. For
  // example, "18446744073709551616" becomes a double.
  if (integral) {
    // Non-negative integers as unsigned, negative ones as signed, as
    // nlohmann's own parser stores them; too large for either: a float.
    if (text[0] == '-') {
      std::int64_t v;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return Value(v);
    } else {
      std::uint64_t v;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return Value(v);
    }
  }
  // strtod in the C locale: overflow gives ±Inf (which the typed readers
  // refuse, as Go refuses such a number for a float64), underflow gives 0.
  const std::string copy(text);
#ifdef _WIN32
  // The C locale is made once and kept, so '.' is the decimal point whatever the process locale
  // is.
  static const _locale_t cLocale = _create_locale(LC_ALL, "C");
  return Value(_strtod_l(copy.c_str(), nullptr, cLocale));
#else
  // Same as the Windows branch: one C locale, made on first use, so parsing ignores the process
  // locale.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return Value(strtod_l(copy.c_str(), nullptr, cLocale));
#endif
}

// Only the first message is kept; later misuse or value errors leave it unchanged.
void recordFailure(bool& failed, std::string& failure, std::string text) {
  if (failed) return;  // the first failure is the one reported, as encoding stops there
  failed = true;
  failure = std::move(text);
}

std::unexpected<Error> typeError(std::string_view what, std::string_view key, std::string_view type) {
  // For example, readInt on {"n":"x"} gives "json: cannot unmarshal string into Go struct field .n
  // of type int64".
  return fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", what, key, type));
}

}  // namespace

// ---- Typed readers ----

const Value* findField(const Value& obj, std::string_view key) {
  // The exact key is tried first. Otherwise the first member, in the object's iteration order,
  // that matches under ASCII case folding is used. A null member counts as absent, so the readers
  // leave their output untouched.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    for (it = obj.begin(); it != obj.end(); ++it) {
      if (equalFoldASCII(it.key(), key)) break;
    }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// ---- Writer ----

Writer::Writer(int indent) : indent_(indent < 0 ? 0 : indent) {}

void Writer::newline() {
  out_ += '\n';
  // The indent depth equals the number of open containers.
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  // A value right after a key fills that key's slot with no separator.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) {
    // A non-empty out_ at top level means a value has already been written.
    if (!out_.empty()) recordFailure(failed_, failure_, "json: writer misuse: a second top-level value");
    return;
  }
  Level& top = stack_.back();
  // The misuse is recorded, and the value is still written in its place.
  if (!top.array) recordFailure(failed_, failure_, "json: writer misuse: a value without a key in an object");
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ > 0) newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  // The new level starts empty, so its first member gets no comma.
  stack_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::endObject() {
  // An object may not be closed while a key is still waiting for its value.
  if (stack_.empty() || stack_.back().array || afterKey_) {
    recordFailure(failed_, failure_, "json: writer misuse: endObject without an open object");
    return *this;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty object closes as "{}". Otherwise "}" goes on its own line at the parent's indent,
  // because the level is popped before newline().
  if (!empty && indent_ > 0) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::endArray() {
  if (stack_.empty() || !stack_.back().array) {
    recordFailure(failed_, failure_, "json: writer misuse: endArray without an open array");
    return *this;
  }
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (stack_.empty() || stack_.back().array || afterKey_) {
    recordFailure(failed_, failure_, "json: writer misuse: a key outside an object");
  } else {
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
    if (indent_ > 0) newline();
  }
  // The key is written even after a misuse has been recorded.
  appendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  beforeValue();
  // Written in plain decimal, for example "-42".
  out_ += fmt::format("{}", v);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  beforeValue();
  out_ += fmt::format("{}", v);
  return *this;
}

Writer& Writer::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    // Go stops encoding here; the slot gets "null" so that text() stays readable.
    recordFailure(failed_, failure_, "json: unsupported value: " + nonFiniteText(v));
    out_ += "null";
    return *this;
  }
  // Written in the Go float form described at formatFloat, for example "0.1" or "1e+21".
  out_ += formatFloat64(v);
  return *this;
}

Writer& Writer::number32(float v) {
  beforeValue();
  if (!std::isfinite(v)) {
    recordFailure(failed_, failure_, "json: unsupported value: " + nonFiniteText(v));
    out_ += "null";
    return *this;
  }
  out_ += formatFloat32(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  // parse() is used only to validate. The original text is then re-laid out at the depth of the
  // open containers, so its lines indent beneath the current level.
  beforeValue();
  // Like a json.RawMessage: it must be one valid value (an empty text is
  // not), and it is laid out like the rest of the document.
  if (auto valid = parse(encoded); !valid) {
    recordFailure(failed_, failure_,
                  "json: error calling MarshalJSON for type json.RawMessage: " + valid.error().text());
    out_ += "null";
    return *this;
  }
  appendReformatted(out_, encoded, indent_, stack_.size());
  return *this;
}

// Being rvalue-qualified, this is called as std::move(w).finish(), and out_ is moved out. Open
// containers, a dangling key and empty output all count as failures, but only the first recorded
// failure is returned.
Result<std::string> Writer::finish() && {
  if (!stack_.empty() || afterKey_) recordFailure(failed_, failure_, "json: writer misuse: unfinished document");
  if (out_.empty()) recordFailure(failed_, failure_, "json: writer misuse: no value written");
  if (failed_) return fail(failure_);
  return std::move(out_);
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string formatFloat64(double v) { return formatFloat(v); }
std::string formatFloat32(float v) { return formatFloat(v); }

Result<Value> parse(std::string_view text) { return Parser(text, Mode::whole).run(); }
Result<Value> parseFirst(std::string_view text) { return Parser(text, Mode::first).run(); }

// Describes a value for error messages. With numberValue set, the number itself is included, for
// example "number 3.5".
std::string kindName(const Value& v, bool numberValue) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    case Value::value_t::number_float: return numberValue ? "number " + formatFloat64(v.get<double>()) : "number";
    case Value::value_t::number_unsigned:
      return numberValue ? fmt::format("number {}", v.get<std::uint64_t>()) : "number";
    case Value::value_t::number_integer:
      return numberValue ? fmt::format("number {}", v.get<std::int64_t>()) : "number";
    default: return "number";  // no other kind comes out of the parser
  }
}

Status readString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = findField(obj, key);
  // A missing or null field leaves `out` unchanged and still succeeds.
  if (v == nullptr) return ok();
  if (!v->is_string()) return typeError(kindName(*v), key, "string");
  out = v->get<std::string>();
  return ok();
}

Status readBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = findField(obj, key);
  if (v == nullptr) return ok();
  if (!v->is_boolean()) return typeError(kindName(*v), key, "bool");
  out = v->get<bool>();
  return ok();
}

Status readInt(const Value& obj, std::string_view key, std::int64_t& out) {
  const Value* v = findField(obj, key);
  if (v == nullptr) return ok();
  // The parser stores non-negative integers as unsigned. Values above INT64_MAX are refused, for
  // example "number 9223372036854775808".
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return typeError(fmt::format("number {}", u), key, "int64");
    }
    out = static_cast<std::int64_t>(u);
    return ok();
  }
  // A number written with a fraction or an exponent is never an integer
  // here, even "3.0", as Go's integer fields see it.
  if (!v->is_number_integer()) return typeError(kindName(*v), key, "int64");
  out = v->get<std::int64_t>();
  return ok();
}

Status readDouble(const Value& obj, std::string_view key, double& out) {
  const Value* v = findField(obj, key);
  if (v == nullptr) return ok();
  if (!v->is_number()) return typeError(kindName(*v), key, "float64");
  // get<double> converts any of the three numeric kinds; large integers may lose precision.
  const double d = v->get<double>();
  if (!std::isfinite(d)) return typeError("number", key, "float64");  // too large for a float64
  out = d;
  return ok();
}

Status readStringList(const Value& obj, std::string_view key, std::vector<std::string>& out) {
  const Value* v = findField(obj, key);
  if (v == nullptr) return ok();
  if (!v->is_array()) return typeError(kindName(*v), key, "[]string");
  // The list is built locally, so `out` changes only when every element is valid.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Value& e : *v) {
    // A null element becomes an empty string.
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      // The error names the element's kind but the enclosing field's key.
      return typeError(kindName(e), key, "string");
    }
  }
  out = std::move(list);
  return ok();
}

Status readStringMap(const Value& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = findField(obj, key);
  if (v == nullptr) return ok();
  if (!v->is_object()) return typeError(kindName(*v), key, "map[string]string");
  // Entries are added to what `out` holds, as Go decodes into an existing map.
  std::map<std::string, std::string> merged = out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // A null value stores an empty string, replacing any existing entry.
      merged[it.key()] = "";
    } else if (it->is_string()) {
      merged[it.key()] = it->get<std::string>();
    } else {
      return typeError(kindName(*it), key, "string");
    }
  }
  // `out` is replaced only after every entry has been checked.
  out = std::move(merged);
  return ok();
}

}  // namespace corvel::json
