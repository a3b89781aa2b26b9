// Error values: a sentence with an optional wrapped cause.
//
// Operations return std::expected<T, Error>. Wrapping keeps the cause so that
// callers can test for a particular error (a sentinel) through any number of
// wrapping layers, and the text reads "prefix: cause" as the log expects.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvel {

class Error {
 public:
  // A plain error with its whole text.
  explicit Error(std::string text);

  // A sentinel: an error with an identity of its own that survives wrapping.
  // Keep sentinels as long-lived objects and compare with is().
  static Error sentinel(std::string text);

  // "prefix: cause".
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error whose whole text is given (already containing the cause's text,
  // as a "%w" format would), but which still carries the cause's identity.
  static Error withCause(std::string text, const Error& cause);

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any cause in its chain is `target` (same sentinel
  // identity; plain errors are only equal to their own copies).
  bool is(const Error& target) const;

 private:
  std::string text_;
  std::uint64_t id_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "out of memory": the cause of every failure that came from this
// computer's memory running out (an allocation refused, the runtime's
// allocator giving up), whatever the work was. Compare with
// err.is(errOutOfMemory).
extern const Error errOutOfMemory;

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// Hands a failed result's error on to the caller, whatever value type the
// caller returns: `if (!r) return propagate(r);`. The error is copied from
// an lvalue and moved from an rvalue (`propagate(std::move(r))`), so a
// result that is not needed any more gives its error up without a copy. The
// result must hold an error, as for r.error().
template <class T, class E>
std::unexpected<E> propagate(const std::expected<T, E>& failed) {
  return std::unexpected<E>(failed.error());
}
template <class T, class E>
std::unexpected<E> propagate(std::expected<T, E>&& failed) {
  return std::unexpected<E>(std::move(failed).error());
}

}  // namespace corvel
