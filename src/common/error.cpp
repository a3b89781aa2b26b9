/*
 * Gives every constructed Error a process-wide unique id. Copies share that id, and is() compares
 * it along the chain of shared causes.
 */
#include "common/error.h"

#include <atomic>

namespace corvel {
namespace {
std::uint64_t nextId() {
  // A function-local static is ready before any Error that another file builds during static
  // initialization. Relaxed ordering is enough, because only uniqueness matters.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

Error::Error(std::string text) : text_(std::move(text)), id_(nextId()) {}

Error Error::sentinel(std::string text) { return Error(std::move(text)); }

const Error errOutOfMemory = Error::sentinel("out of memory");

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string t(prefix);
  t += ": ";
  t += cause.text();
  return withCause(std::move(t), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

}  // namespace corvel
