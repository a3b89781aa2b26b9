/*
 * Keeps result bodies the server did not take, in memory and in a JSON file, and posts them again
 * from a background thread. The constructor loads the file, saves, reports and starts the thread.
 * keep adds a result, or replaces one with the same work id and server, and wakes the thread. run
 * waits for the earliest due time, posts each due result, removes the ones taken or refused and
 * backs off the rest, then bounds the list, saves and reports. drain stops the thread and makes
 * one last pass before a deadline. mu_ guards the list and byte total, and saveMu_ orders the
 * saves.
 */
#include "node/result_outbox.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"
#include "node/protocol.h"

namespace node {

namespace fs = std::filesystem;

namespace {

// Whole seconds since the Unix epoch, so kept_at loses its sub-second part across a restart.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Beyond the bodies: the keys, ids, addresses and tokens of the file.
constexpr std::size_t kFileSlack = std::size_t{1} << 20;

}  // namespace

fs::path outboxFileBeside(const fs::path& configFile) { return configFile.parent_path() / "result_outbox.json"; }

// An empty path keeps results in memory only: nothing is loaded or written, but report_ is still
// called. The save comes after load so any drops made by bounding reach the file, and the thread
// starts last, once the list is filled.
resultOutbox::resultOutbox(fs::path file, outboxSettings settings, reportFn report)
    : file_(std::move(file)), settings_(settings), report_(std::move(report)) {
  if (!file_.empty()) {
    corvel::removeInterruptedSaves(file_, "result outbox");
    load();
  }
  saveAndReport();
  resume();
}

// request_stop fires run's stop_callback, which cancels a post in progress, so the join does not
// wait out an attempt timeout.
resultOutbox::~resultOutbox() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// A missing file is not an error. Any malformed part sets the whole file aside and keeps none of
// its results.
void resultOutbox::load() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file_, ec))) return;
  auto fail = [&](const std::string& why) {
    std::string aside = corvel::utf8Path(file_) + ".damaged-" + corvel::fileStamp(sysClock::now());
    corvel::log::logf("result outbox {} is damaged: {}", corvel::utf8Path(file_), why);
    // The damaged file is renamed with a ".damaged-" suffix and a time stamp; if the rename fails,
    // the file is removed instead.
    if (fs::rename(file_, corvel::pathFromUtf8(aside), ec); ec) {
      corvel::log::logf("result outbox: could not set the damaged file aside ({}) \xE2\x80\x94 removing it",
                        ec.message());
      fs::remove(file_, ec);
      return;
    }
    corvel::log::logf("result outbox: the damaged file is kept as {}", aside);
  };
  auto text = corvel::readFile(file_, settings_.maxBytes + kFileSlack);
  if (!text) return fail(text.error().text());
  auto doc = corvel::json::parse(*text);
  if (!doc) return fail(doc.error().text());
  if (!doc->is_object() || !doc->contains("results") || !(*doc)["results"].is_array()) {
    return fail("no list of results");
  }
  const auto now = sysClock::now();
  const auto steadyNow = steadyClock::now();
  std::vector<kept> loaded;
  // Entries are collected in `loaded` and merged only after the loop, so one bad entry discards
  // the good ones before it as well.
  for (const auto& r : (*doc)["results"]) {
    if (!r.is_object()) return fail("a result is not an object");
    kept k;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"work_id", &k.workID},
                            {"server", &k.base},
                            {"token", &k.token},
                            {"body", &k.body}}) {
      if (!r.contains(key) || !r[key].is_string()) return fail(fmt::format("a result without {}", key));
      *out = r[key].get<std::string>();
    }
    if (!r.contains("kept_at") || !r["kept_at"].is_number_integer()) return fail("a result without kept_at");
    k.keptAt = sysClock::time_point(std::chrono::seconds(r["kept_at"].get<std::int64_t>()));
    if (k.keptAt > now) k.keptAt = now;  // a clock set back: counted from now
    k.due = steadyNow;                   // tried again soon after the start
    k.pause = settings_.firstPause;
    loaded.push_back(std::move(k));
  }
  // The byte total is rebuilt from the bodies, and boundLocked applies the limits to what the file
  // held.
  std::lock_guard lk(mu_);
  for (auto& k : loaded) {
    bytes_ += k.body.size();
    kept_.push_back(std::move(k));
  }
  boundLocked();
  if (!kept_.empty()) corvel::log::logf("result outbox: {} result(s) kept from the last run", kept_.size());
}

// The caller holds mu_. Results are dropped from the front, the earliest kept, until count, bytes
// and the front's age are all within the settings; only the front's age is checked. Example: with
// maxCount 3 and four kept, the first one goes.
void resultOutbox::boundLocked() {
  const auto oldest = sysClock::now() - settings_.maxAge;
  while (!kept_.empty() &&
         (kept_.size() > settings_.maxCount || bytes_ > settings_.maxBytes || kept_.front().keptAt < oldest)) {
    const kept& k = kept_.front();
    corvel::log::logf("agent: result of {} dropped from the outbox ({})", corvel::goQuote(k.workID),
                      k.keptAt < oldest ? fmt::format("kept longer than {}", corvel::goDuration(settings_.maxAge))
                                        : std::string("the outbox is full"));
    bytes_ -= k.body.size();
    kept_.erase(kept_.begin());
  }
}

// The list is encoded under mu_, but the disk write happens outside it, so keep and run are not
// held up by the disk. saveMu_ keeps two saves from interleaving.
void resultOutbox::saveAndReport() {
  std::lock_guard save(saveMu_);
  std::string text;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  steadyClock::time_point oldest = steadyClock::now();
  {
    std::lock_guard lk(mu_);
    count = static_cast<std::int64_t>(kept_.size());
    bytes = static_cast<std::int64_t>(bytes_);
    if (!kept_.empty()) {
      // `oldest` lies as far before the steady now as the front result's system-clock age, clamped
      // at zero. Example: kept 90 s ago gives steady now minus 90 s.
      oldest -= std::chrono::duration_cast<steadyClock::duration>(
          std::max(sysClock::now() - kept_.front().keptAt, sysClock::duration::zero()));
    }
    if (!file_.empty() && !kept_.empty()) {
      corvel::json::Writer w;
      w.beginObject().key("results").beginArray();
      for (const kept& k : kept_) {
        w.beginObject();
        w.field("work_id", k.workID);
        w.field("server", k.base);
        w.field("token", k.token);
        w.field("kept_at", unixSeconds(k.keptAt));
        w.field("body", k.body);
        w.endObject();
      }
      w.endArray().endObject();
      auto done = std::move(w).finish();
      if (done) text = std::move(*done);
    }
  }
  if (!file_.empty()) {
    // An empty list removes the file instead of writing an empty one. An encoding failure leaves
    // the previous file in place.
    if (count == 0) {
      std::error_code ec;
      fs::remove(file_, ec);
    } else if (text.empty()) {
      corvel::log::line("result outbox: the kept results could not be encoded; the file is not written");
    } else if (auto st = corvel::writeFileAtomic(file_, text, 0600); !st) {
      corvel::log::logf("result outbox: could not save {}: {}", corvel::utf8Path(file_), st.error().text());
    }
  }
  if (report_) report_(count, bytes, oldest);
}

// A result with the same work id and server replaces the earlier one, and the new entry goes to
// the back with a fresh kept time, tries 0, and its first try after firstPause. changed_ wakes run
// so the new due time is counted.
void resultOutbox::keep(std::string base, std::string token, std::string workID, std::string body) {
  {
    std::lock_guard lk(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->workID == workID && it->base == base) {
        bytes_ -= it->body.size();
        kept_.erase(it);
        break;
      }
    }
    kept k{std::move(workID),    std::move(base),
           std::move(token),     std::move(body),
           sysClock::now(),      steadyClock::now() + settings_.firstPause,
           settings_.firstPause, 0};
    bytes_ += k.body.size();
    corvel::log::logf("agent: result of {} kept to be posted again", corvel::goQuote(k.workID));
    kept_.push_back(std::move(k));
    boundLocked();
    changed_ = true;
  }
  saveAndReport();
  wake_.notify_all();
}

// True means the result leaves the list, either taken with a 2xx or refused for good. False means
// it stays. Answer bodies are capped at 64 << 10 = 65536 bytes.
bool resultOutbox::attempt(const kept& k, std::chrono::milliseconds timeout, const corvel::http::CancelToken* cancel) {
  serverClient client;
  client.timeout = timeout;
  client.cancel = cancel;
  client.maxBody = 64 << 10;
  std::string why;
  const resultAttempt a = postResultOnce(client, k.base, k.token, k.body, &why);
  if (a && *a >= 200 && *a <= 299) {
    corvel::log::logf("agent: kept result of {} taken by the server", corvel::goQuote(k.workID));
    return true;
  }
  if (!resultRetryable(a)) {
    if (a) {
      corvel::log::logf("agent: kept result of {} refused, dropped: {}", corvel::goQuote(k.workID), why);
      return true;
    }
    return false;  // cancelled: stays kept
  }
  return false;
}

void resultOutbox::run(std::stop_token stop) {
  corvel::http::CancelToken cancel;
  // Stopping cancels the token, which aborts a post in flight.
  std::stop_callback onStop(stop, [&cancel] { cancel.cancel(); });
  while (!stop.stop_requested()) {
    std::vector<kept> due;
    {
      std::unique_lock lk(mu_);
      // Until the first kept result is due, or a new one comes.
      auto next = [&] {
        steadyClock::time_point t = steadyClock::now() + settings_.maxPause;
        for (const kept& k : kept_) t = std::min(t, k.due);
        return t;
      };
      // changed_ is cleared before waiting so that only a keep made after this point ends the wait
      // early; a due result ends it too.
      changed_ = false;
      wake_.wait_until(lk, stop, next(), [&] { return changed_ || next() <= steadyClock::now(); });
      if (stop.stop_requested()) return;
      const auto now = steadyClock::now();
      for (const kept& k : kept_) {
        // Copies are posted after mu_ is released.
        if (k.due <= now) due.push_back(k);
      }
    }
    for (const kept& k : due) {
      if (stop.stop_requested()) return;
      const bool done = attempt(k, settings_.attemptTimeout, &cancel);
      // A stop that cut short a failed attempt leaves the entry untouched, with no try counted.
      if (stop.stop_requested() && !done) return;
      std::lock_guard lk(mu_);
      // The entry is looked up again because keep or boundLocked may have removed it meanwhile; a
      // missing one is skipped.
      auto it = std::find_if(kept_.begin(), kept_.end(),
                             [&](const kept& x) { return x.workID == k.workID && x.base == k.base; });
      if (it == kept_.end()) continue;
      if (done) {
        bytes_ -= it->body.size();
        kept_.erase(it);
      } else {
        ++it->tries;
        // The pause doubles, at least firstPause and at most maxPause. Example: with firstPause 5
        // s and maxPause 60 s, successive pauses are 10, 20, 40, 60, 60 s.
        it->pause = std::min(std::max(it->pause * 2, settings_.firstPause), settings_.maxPause);
        it->due = steadyClock::now() + it->pause;
      }
    }
    {
      std::lock_guard lk(mu_);
      // The list is bounded again so entries that stay are still held to the age limit, then saved
      // and reported each round.
      boundLocked();
    }
    saveAndReport();
  }
}

// The thread is stopped first, so only this pass posts. Each attempt's timeout is cut to the time
// left: 3 s left with a 10 s attemptTimeout gives 3000 ms. Results not taken stay for the file.
void resultOutbox::drain(steadyClock::time_point deadline) {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::vector<kept> all;
  {
    std::lock_guard lk(mu_);
    all = kept_;
  }
  for (const kept& k : all) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    if (left.count() <= 0) break;
    if (!attempt(k, std::min(left, settings_.attemptTimeout), nullptr)) continue;
    std::lock_guard lk(mu_);
    auto it = std::find_if(kept_.begin(), kept_.end(),
                           [&](const kept& x) { return x.workID == k.workID && x.base == k.base; });
    if (it != kept_.end()) {
      bytes_ -= it->body.size();
      kept_.erase(it);
    }
  }
  saveAndReport();
  if (const std::size_t n = count(); n > 0) {
    corvel::log::logf("agent: result outbox: {} result(s) kept for the next start", n);
  }
}

// Does nothing while the thread runs. A fault thrown by run is logged and ends the thread, while
// the kept results stay in the list and the file.
void resultOutbox::resume() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    try {
      run(stop);
    } catch (const std::exception& e) {
      corvel::log::logf("agent: result outbox stopped by a fault: {}", e.what());
    }
  });
}

std::size_t resultOutbox::count() const {
  std::lock_guard lk(mu_);
  return kept_.size();
}

std::size_t resultOutbox::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace node
