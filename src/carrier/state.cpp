/*
 * Holds the carrier's shared state and the helpers built around the Comic Vine key. carrierState
 * guards every field with one mutex. The relay loop calls begin and end around each fetch, and the
 * endpoints call setOn, setKey and snapshot. setDrop registers a cancel action that setOn(false)
 * runs. snapshot also prunes the fetch history, so callsHour counts only the fetches that ended in
 * the hour before that call. carrierKeyForm, carrierKeyHint and carrierKeyID derive the form
 * check, the shown hint and the public fingerprint from a key, and adoptKey stores a key the
 * server sent.
 */
#include "carrier/state.h"

#include <utility>

#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"
#include "modelfiles/assets.h"

namespace node {

// Optional strings are left out when empty, so the dashboard can tell "never" from a value.
std::string carrierStatusJson(const carrierStatus& s) {
  corvel::json::Writer w;
  w.beginObject();
  w.field("on", s.on);
  w.field("has_key", s.hasKey);
  if (!s.keyHint.empty()) w.field("key_hint", s.keyHint);
  w.field("can_share", s.canShare);
  w.field("active", s.active);
  w.field("calls_hour", s.callsHour);
  w.field("total", s.total);
  if (!s.lastLabel.empty()) w.field("last_label", s.lastLabel);
  if (!s.lastAt.empty()) w.field("last_at", s.lastAt);
  if (!s.lastError.empty()) w.field("last_error", s.lastError);
  w.endObject();
  // Falls back to an empty object if the writer fails.
  return std::move(w).finish().value_or("{}");
}

bool carrierKeyForm(std::string_view key) {
  // The length must be between 32 and 64 inclusive; a 40-character key passes and a 31-character
  // one fails.
  if (key.size() < 32 || key.size() > 64) return false;
  for (char c : key) {
    // Plain ASCII ranges, so the check does not depend on the locale.
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string carrierKeyHint(std::string_view key) {
  // A 40-byte key gives its last 4 bytes; a key of 8 bytes or fewer gives no hint at all.
  return key.size() > 8 ? std::string(key.substr(key.size() - 4)) : std::string();
}

std::string carrierKeyID(std::string_view key) {
  if (key.empty()) return {};
  ocr::sha256Hasher h;
  h.update(key);
  // The SHA-256 hex string has 64 digits; only the first 12 are kept.
  return h.hex().substr(0, 12);
}

carrierState::carrierState(std::function<clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return clock::now(); }) {}

void carrierState::setOn(bool on) {
  std::function<void()> drop;
  {
    std::lock_guard lock(mu_);
    on_ = on;
    // The drop function is copied under the lock and called after it is released, so it may call
    // back into this object without deadlock.
    drop = drop_;
  }
  if (!on && drop) drop();
}

bool carrierState::isOn() const {
  std::lock_guard lock(mu_);
  return on_;
}

void carrierState::setKey(std::string_view key) {
  std::string trimmed = corvel::trimSpace(key);
  std::lock_guard lock(mu_);
  key_ = std::move(trimmed);
}

std::string carrierState::getKey() const {
  std::lock_guard lock(mu_);
  return key_;
}

void carrierState::setCanShare(bool canShare) {
  std::lock_guard lock(mu_);
  canShare_ = canShare;
}

void carrierState::setServer(std::optional<pairedServer> server) {
  std::lock_guard lock(mu_);
  server_ = std::move(server);
}

std::optional<pairedServer> carrierState::server() const {
  std::lock_guard lock(mu_);
  return server_;
}

void carrierState::setDrop(std::function<void()> drop) {
  std::lock_guard lock(mu_);
  drop_ = std::move(drop);
}

void carrierState::begin(std::string label) {
  std::lock_guard lock(mu_);
  active_ = true;
  lastLabel_ = std::move(label);
}

void carrierState::end(std::optional<std::string> error) {
  // The time is read before the lock is taken.
  const clock::time_point at = now_();
  std::lock_guard lock(mu_);
  active_ = false;
  lastAt_ = at;
  ++total_;
  // Times are appended in the order fetches end, so the oldest sits at the front where snapshot
  // prunes.
  calls_.push_back(at);
  lastError_ = error.value_or("");
}

carrierStatus carrierState::snapshot() {
  // At 12:00 the cutoff is 11:00: a fetch that ended at 10:59 is dropped, and one that ended at
  // exactly 11:00 is kept (strict <).
  const clock::time_point cutoff = now_() - std::chrono::hours(1);
  std::lock_guard lock(mu_);
  while (!calls_.empty() && calls_.front() < cutoff) calls_.pop_front();
  carrierStatus s;
  s.on = on_;
  s.hasKey = !key_.empty();
  s.keyHint = carrierKeyHint(key_);
  s.canShare = canShare_;
  s.active = active_;
  s.callsHour = static_cast<std::int64_t>(calls_.size());
  s.total = total_;
  s.lastLabel = lastLabel_;
  // Truncated to whole seconds before formatting.
  s.lastAt = lastAt_ ? corvel::rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(*lastAt_)) : "";
  s.lastError = lastError_;
  return s;
}

carrierReport currentCarrierReport(carrierState& carrier) {
  // Taking the snapshot prunes old calls first, so CallsHour is current.
  carrierStatus s = carrier.snapshot();
  carrierReport r;
  r.On = s.on;
  r.CallsHour = s.callsHour;
  r.KeyID = carrierKeyID(carrier.getKey());
  return r;
}

void adoptKey(carrierState& carrier, configStore& config, std::string_view key) {
  std::string trimmed = corvel::trimSpace(key);
  // An empty key, an unchanged key or a key of the wrong form is ignored without a log line.
  if (trimmed.empty() || trimmed == carrier.getKey() || !carrierKeyForm(trimmed)) return;
  // The key is saved before it is held, so a failed save leaves the held key unchanged.
  if (auto st = config.update([&](agentConfig& c) { c.ComicVineKey = trimmed; }); !st) {
    corvel::log::logf("local: could not save the Comic Vine key Lumora sent: {}", st.error().text());
    return;
  }
  carrier.setKey(trimmed);
  corvel::log::line("local: a Comic Vine key was saved on this computer (sent from the owner's Lumora account)");
}

}  // namespace node
