// Results kept until the server takes them.
//
// A unit's result post tries for a minute (postResult); a result the server
// cannot have taken by then (no answer, 5xx, 408, 429, or a post cut short
// by a stop) is handed here. The outbox keeps it in memory and in its file
// beside node.config, so a restart keeps it too, and posts it again on a
// thread of its own after growing pauses, each attempt with its own
// time-out. The work id makes a repeat harmless on the server's side.
//
// Bounds: at most maxCount results and maxBytes of bodies (the oldest go
// first), none older than maxAge; a result the server refuses for good (a
// 4xx other than 408 and 429, a 401 for a token it no longer knows
// included) is dropped. Each drop is logged.
//
// The file: one owner (this object), written whole and atomically (0600,
// like node.config), removed when nothing is kept. A file that cannot be
// read as an outbox is set aside as "<file>.damaged-<time>" and logged; the
// outbox then starts empty.
//
// Locks: its own, never held while posting, writing the file or calling
// the report callback (which may take the node-state lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

namespace node {

struct outboxSettings {
  std::size_t maxCount = 1000;
  std::size_t maxBytes = std::size_t{16} << 20;
  std::chrono::seconds maxAge{std::chrono::hours(1)};
  // The pause before a kept result's first attempt here; it doubles after
  // each attempt that the server cannot have taken, up to maxPause.
  std::chrono::milliseconds firstPause{std::chrono::seconds(5)};
  std::chrono::milliseconds maxPause{std::chrono::minutes(2)};
  // One attempt's time-out (a server that holds the post is tried again).
  std::chrono::milliseconds attemptTimeout{std::chrono::seconds(20)};
};

// The file beside the configuration file.
std::filesystem::path outboxFileBeside(const std::filesystem::path& configFile);

class resultOutbox {
 public:
  using sysClock = std::chrono::system_clock;
  using steadyClock = std::chrono::steady_clock;
  // count, bytes, when the oldest was kept (steady clock); called on every
  // change.
  using reportFn = std::function<void(std::int64_t count, std::int64_t bytes, steadyClock::time_point oldest)>;

  // Loads `file` (empty: memory only) and starts the posting thread.
  resultOutbox(std::filesystem::path file, outboxSettings settings = {}, reportFn report = {});
  // Stops the thread (an attempt in flight is cancelled); what is kept stays
  // in the file.
  ~resultOutbox();
  resultOutbox(const resultOutbox&) = delete;
  resultOutbox& operator=(const resultOutbox&) = delete;

  // Keeps a result (its encoded body) for the server at `base` with the
  // node token of the run that claimed it; a result kept already under the
  // same work id and server is replaced. Saved before it returns.
  void keep(std::string base, std::string token, std::string workID, std::string body);

  // A stop: ends the posting thread, then tries every kept result once more,
  // each attempt cut to what is left until `deadline`; what the server did
  // not take stays in the file for the next start. Logged
  // "agent: result outbox: <n> result(s) kept for the next start" when some
  // are left.
  void drain(steadyClock::time_point deadline);
  // Starts the posting thread again after drain() (a restart that did not
  // happen).
  void resume();

  std::size_t count() const;
  std::size_t bytes() const;

 private:
  struct kept {
    std::string workID, base, token, body;
    sysClock::time_point keptAt;
    steadyClock::time_point due;
    std::chrono::milliseconds pause{0};
    int tries = 0;
  };
  void load();
  void run(std::stop_token stop);
  // Drops what is past the bounds (oldest first); callers hold mu_.
  void boundLocked();
  // Writes the file and reports; called without mu_.
  void saveAndReport();
  // One attempt for `k`; true when it is done with (taken or refused).
  bool attempt(const kept& k, std::chrono::milliseconds timeout, const corvel::http::CancelToken* cancel);

  const std::filesystem::path file_;
  const outboxSettings settings_;
  const reportFn report_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<kept> kept_;  // oldest first
  std::size_t bytes_ = 0;
  bool changed_ = false;  // a result was kept since the thread last looked
  std::mutex saveMu_;     // one writer of the file at a time
  std::jthread thread_;
};

}  // namespace node
