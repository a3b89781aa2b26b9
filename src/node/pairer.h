// Pairing mode and the supervisor.
//
// An unpaired node shows a six-character confirmation code (dashboard and
// tray) and accepts one pairing posted to its local /pair endpoint with that
// code. The supervisor ties pairing to the agent loop: it pairs when needed,
// runs the agent loop, and when the server has removed the node deletes the
// configuration file and pairs again.
#pragma once

#include "http/message.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "local/relay_origin.h"
#include "node/config.h"

namespace node {

// Three bytes as six upper-case hexadecimal digits, high half of each byte
// first: {0xAB, 0x01, 0xF0} -> "AB01F0".
std::string formatCode(const std::array<unsigned char, 3>& bytes);

// A new confirmation code from three bytes of the operating system's random
// source. There is no fallback code: a failure is returned.
corvel::Result<std::string> shortCode();

// Reports the connection state (conn, code, server, reason); start-up binds
// it to nodeState::setConn. Never called while the pairer's lock is held.
using connReport = std::function<void(const std::string& conn, const std::string& code, const std::string& server,
                                      const std::string& reason)>;

struct pairerSettings {
  // How often pairing mode tries again to make a code after the random
  // source failed.
  std::chrono::milliseconds codeRetry{std::chrono::seconds(5)};
  // A larger /pair body answers 400 "bad body".
  std::size_t maxBodyBytes = 64 * 1024;
};

// What the pairer calls out to; empty members take the real ones.
struct pairerHooks {
  std::function<corvel::Result<std::string>()> makeCode;           // shortCode
  std::function<corvel::Status(const agentConfig& c)> saveConfig;  // configStore::save
  // Asked before each code is compared: false when the caller may not try
  // one now (the refusal has been answered). Empty: every try is compared.
  std::function<bool(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res)> admitTry;
};

// The /pair answer while pairing mode has no code yet (the random source
// failed).
inline constexpr std::string_view kNoCodeYet = "no confirmation code yet: try again in a few seconds";

class pairer {
 public:
  pairer(std::shared_ptr<configStore> store, connReport report, pairerSettings settings = {}, pairerHooks hooks = {});
  pairer(const pairer&) = delete;
  pairer& operator=(const pairer&) = delete;

  const std::string& cfgPath() const { return store_->path(); }
  // The owner of the configuration file.
  configStore& store() const { return *store_; }

  // Enters pairing mode (a new code, connection state "pairing" with it, the
  // pairing banner in the log) and waits without time limit for a pairing
  // from /pair; returns it and leaves pairing mode. Returns nullopt only when
  // `stop` is requested first. Called by one thread at a time (the
  // supervisor).
  std::optional<agentConfig> enterPairing(std::stop_token stop = {});

  // The handler of the route "/pair". Every answer allows every origin.
  //   OPTIONS                          204
  //   not POST                         405 "POST only"
  //   not in pairing mode              409 "not in pairing mode"
  //   in pairing mode without a code   503 kNoCodeYet
  //   body over the cap or not JSON    400 "bad body"
  //   no try left for this caller      what hooks.admitTry answered
  //   wrong code (blanks and letter case ignored)   403 "wrong confirmation code"
  //   empty server_url or token        400 "missing server_url or token"
  //   unusable server_url or token     400 with checkPairingValues' sentence
  //   file not saved                   500 "could not save config" (same code stays)
  //   saved                            200 {"server_url":...,"status":"paired"}
  // The right code is claimed (cleared) before the file is written, so of
  // two requests with the right code only one pairs; the other gets 409.
  void handlePair(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);

  // The code /pair accepts now; empty outside pairing mode or while no code
  // is valid.
  std::string currentCode() const;

  // Start-up serves only once the supervisor has settled the first time:
  // pairing mode shows its code (or says that it cannot make one), or a
  // pairing is there and the agent loop starts (markPaired). So /pair never
  // answers "not in pairing mode" to an unpaired node that already answers.
  void markPaired();
  // False when it has not settled within `within`.
  bool waitSettled(std::chrono::milliseconds within) const;

 private:
  struct body {
    std::string serverURL, token, code;
  };
  // Answers the refusal for the mode as it stands and returns true, or
  // returns false when a code can be checked. Called with mu_ held.
  bool refuseLocked(corvel::http::ServerResponse& res) const;

  const std::shared_ptr<configStore> store_;
  const connReport report_;
  const pairerSettings settings_;
  pairerHooks hooks_;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool active_ = false;              // pairing mode entered and not yet left
  std::uint64_t session_ = 0;        // counts the times pairing mode was entered
  std::string code_;                 // the code /pair accepts; empty when none
  bool claimed_ = false;             // a request with the right code is saving its pairing
  bool needNewCode_ = false;         // enterPairing is to make a (new) code
  bool settled_ = false;             // see waitSettled
  std::optional<agentConfig> done_;  // the hand-over, room for one
};

std::shared_ptr<pairer> newPairer(std::shared_ptr<configStore> store, connReport report, pairerSettings settings = {});

// The agent loop as the supervisor runs it: returns after the server has
// removed the node (three token rejections in a row, with the guards
// released), or when `stop` is requested.
using agentLoop = std::function<void(const std::string& cfgPath, const agentConfig& cfg, std::stop_token stop)>;

struct supervisorSettings {
  // Pause before the next pass after a pass that threw.
  std::chrono::milliseconds faultPause{std::chrono::seconds(5)};
  // Deletes the configuration file; empty: configStore::remove. A missing
  // file is not a failure.
  std::function<std::error_code(const std::string& path)> removeConfig;
};

// The supervisor, forever (until `stop` is requested; production never stops
// it): take the configuration owner's snapshot and set the relay origin from
// it; when it
// holds no pairing, enter pairing mode and set the relay origin from the new
// pairing; run the agent loop; when it returns, delete the file and start
// over. When the file cannot be deleted, the next pass treats the node as
// unpaired instead of loading the rejected pairing again.
void supervise(pairer& p, local::relayOrigin& origin, const agentLoop& runAgent, std::stop_token stop,
               supervisorSettings settings = {});

}  // namespace node
