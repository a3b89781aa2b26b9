// The Comic Vine carrier's state, shared by the owner's endpoints, the agent
// loop and the relay loop: the owner's switch, the key, whether the server
// takes a key shared from here, and the counters the dashboard shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "node/config.h"
#include "node/protocol.h"
#include "node/protocol_records.h"

namespace node {

// What /carrier answers (written by carrierStatusJson).
struct carrierStatus {
  bool on = false;
  bool hasKey = false;
  std::string keyHint;
  bool canShare = false;
  bool active = false;
  std::int64_t callsHour = 0;
  std::int64_t total = 0;
  std::string lastLabel;
  std::string lastAt;  // RFC 3339, local time; empty while unset
  std::string lastError;
};

// The JSON document: keys in order, empty key_hint / last_* left out.
std::string carrierStatusJson(const carrierStatus& s);

// True when the key has the permitted form: 32 to 64 ASCII letters and
// digits.
bool carrierKeyForm(std::string_view key);
// The last 4 bytes of a key longer than 8 bytes, else empty.
std::string carrierKeyHint(std::string_view key);
// The key's public fingerprint: the first 12 lower-case hex digits of its
// SHA-256; empty for no key.
std::string carrierKeyID(std::string_view key);

// Every field is read and written under one lock, held only for short copies
// and never across a network call, a file write or the drop function.
class carrierState {
 public:
  using clock = std::chrono::system_clock;

  explicit carrierState(std::function<clock::time_point()> now = {});

  // Stores the switch; switching off calls the stored drop function (after
  // the lock is released) so that a waiting claim ends at once.
  void setOn(bool on);
  bool isOn() const;
  // Stores the key with surrounding white space removed.
  void setKey(std::string_view key);
  std::string getKey() const;
  void setCanShare(bool canShare);
  // The paired server of the agent run now on (set when it starts, cleared
  // when it ends): where a shared key is sent.
  void setServer(std::optional<pairedServer> server);
  std::optional<pairedServer> server() const;
  void setDrop(std::function<void()> drop);
  // A fetch starts / ended (with its failure text, empty on success).
  void begin(std::string label);
  void end(std::optional<std::string> error);
  // Drops the fetch times older than one hour, then copies the state.
  carrierStatus snapshot();

 private:
  std::function<clock::time_point()> now_;
  mutable std::mutex mu_;
  bool on_ = false;
  bool active_ = false;
  std::deque<clock::time_point> calls_;
  std::int64_t total_ = 0;
  std::string lastLabel_;
  std::optional<clock::time_point> lastAt_;
  std::string lastError_;
  std::function<void()> drop_;
  std::string key_;
  bool canShare_ = false;
  std::optional<pairedServer> server_;
};

// The heartbeat's carrier block: on and calls_hour, then the key id.
carrierReport currentCarrierReport(carrierState& carrier);

// Takes a key the server sent in a heartbeat answer: a key that is empty,
// the one already held, or not of the permitted form is ignored silently;
// otherwise it is saved to the configuration and then held.
void adoptKey(carrierState& carrier, configStore& config, std::string_view key);

}  // namespace node
