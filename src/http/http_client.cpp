/*
 * Holds the HTTP client's sentinel errors, CancelToken (a mutex-guarded flag plus a map of wakers,
 * so that cancel() on one thread wakes waits registered from another), the one process-wide client
 * that send() forwards to, and address checks. addressFromEnv screens a value with hasUserInfo
 * before it reaches check or say.
 */
#include "http/http_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/gotext.h"
#include "http/url.h"

namespace corvel::http {

const Error errCanceled = Error::sentinel("context canceled");
const Error errTimeout = Error::sentinel("context deadline exceeded");

// ---------------------------------------------------------------------------
// CancelToken

void CancelToken::cancel() {
  std::lock_guard lock(mu_);
  if (canceled_) return;
  canceled_ = true;
  // Wakers run under the lock, so remove() returning means none is running.
  for (auto& [id, wake] : waiters_) wake();
}

bool CancelToken::canceled() const {
  std::lock_guard lock(mu_);
  return canceled_;
}

std::uint64_t CancelToken::add(std::function<void()> wake) const {
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  // Already cancelled: the waker runs now, under the lock, and is still stored, so the caller's
  // remove() works the same either way. Wakers run while mu_ is held, so a waker must not call
  // back into this token.
  if (canceled_) wake();
  waiters_.emplace(id, std::move(wake));
  return id;
}

void CancelToken::remove(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

std::string Response::header(std::string_view name) const {
  auto it = headers.find(lowerASCII(name));
  return it == headers.end() ? std::string() : it->second;
}

std::shared_ptr<Client> processClient() {
  // A function-local static: made once, thread-safely, on the first call and shared by every
  // caller.
  static const std::shared_ptr<Client> client = newPlatformClient();
  return client;
}

Result<Response> send(Request req) { return processClient()->send(std::move(req)); }

bool httpsOrLoopbackIP(std::string_view url) {
  // Bytes are compared as unsigned char, so bytes of 0x80 and up pass, while NUL through space,
  // backslash and DEL are refused.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == '\\' || c == 0x7f; })) {
    return false;
  }
  const auto u = parseUrl(url);
  return u && (u->scheme == "https" || (u->scheme == "http" && u->hostIsLoopbackIP()));
}

bool hasUserInfo(std::string_view url) {
  if (const auto u = parseUrl(url)) return u->hasUserInfo;
  // An address that does not parse may still carry a password: any "@"
  // before the path counts, so that it is never shown.
  const std::size_t sep = url.find("://");
  // Example: "user:pw@host/x" with no scheme gives start 0 and the authority "user:pw@host", so
  // the answer is true. With no "/?#", the count runs past the end and substr keeps the rest.
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  return url.substr(start, url.find_first_of("/?#", start) - start).find('@') != std::string_view::npos;
}

std::optional<std::string> addressFromEnv(const char* name, std::string value,
                                          const std::function<Status(std::string_view)>& check,
                                          const std::function<void(const std::string&)>& say) {
  if (value.empty()) return std::nullopt;
  if (hasUserInfo(value)) {
    say(fmt::format("ignoring {}: an address with a user name or password is not accepted", name));
    return std::nullopt;
  }
  if (auto st = check(value); !st) {
    say(fmt::format("ignoring {}: {}", name, st.error().text()));
    return std::nullopt;
  }
  say(fmt::format("using {} from {}", value, name));
  return value;
}

}  // namespace corvel::http
