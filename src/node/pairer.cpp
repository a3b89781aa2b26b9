/*
 * Runs the local pairing handshake and the loop that keeps the agent paired. enterPairing makes a
 * confirmation code, reports it and waits. handlePair, the /pair endpoint, checks the typed code
 * and the server values, claims the code under mu_, saves the configuration and hands it over
 * through done_. enterPairing then returns that configuration. supervise runs the agent with a
 * paired configuration, enters pairing when there is none, and after the agent returns it deletes
 * the file and pairs again. session_, active_, code_, claimed_, needNewCode_, done_ and settled_
 * are shared under mu_, and cv_ wakes both the pairing loop and waitSettled.
 */
#include "node/pairer.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <utility>

#include "common/files.h"
#include "common/gotext.h"
#include "http/http_server.h"
#include "common/json.h"
#include "common/sleep.h"
#include "common/log.h"
#include "node/pairing.h"
#include "platform/system.h"

namespace node {
namespace {

// Confirmation codes are upper-case hexadecimal; the owner may type them in
// either case.
bool sameCode(std::string_view given, std::string_view code) { return corvel::equalFoldASCII(given, code); }

}  // namespace

// Each byte gives two upper-case hex digits, high nibble first, so three bytes always give six
// characters: {0x0A, 0xFF, 0x01} becomes "0AFF01".
std::string formatCode(const std::array<unsigned char, 3>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(6);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// A failing random source comes back as an error, not an exception, and enterPairing retries it
// after codeRetry.
corvel::Result<std::string> shortCode() {
  std::array<unsigned char, 3> bytes{};
  if (auto st = platform::randomBytes(bytes); !st) {
    return corvel::fail(fmt::format("reading the random source: {}", st.error().text()));
  }
  return formatCode(bytes);
}

// Missing hooks get defaults. The default saver captures its own copy of the store pointer, so the
// store lives as long as the hook.
pairer::pairer(std::shared_ptr<configStore> store, connReport report, pairerSettings settings, pairerHooks hooks)
    : store_(std::move(store)), report_(std::move(report)), settings_(settings), hooks_(std::move(hooks)) {
  if (!hooks_.makeCode) hooks_.makeCode = shortCode;
  if (!hooks_.saveConfig) {
    hooks_.saveConfig = [store = store_](const agentConfig& c) { return store->save(c); };
  }
}

std::shared_ptr<pairer> newPairer(std::shared_ptr<configStore> store, connReport report, pairerSettings settings) {
  return std::make_shared<pairer>(std::move(store), std::move(report), settings);
}

std::string pairer::currentCode() const {
  std::lock_guard lock(mu_);
  return code_;
}

void pairer::markPaired() {
  std::lock_guard lock(mu_);
  settled_ = true;
  cv_.notify_all();
}

// True as soon as settled_ is set; false when `within` runs out first.
bool pairer::waitSettled(std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [this] { return settled_; });
}

// Each call opens a new session. A /pair request that claimed a code in an earlier mode compares
// session_ and so sees that its mode has ended. Clearing code_, claimed_ and done_ keeps nothing
// from that mode.
std::optional<agentConfig> pairer::enterPairing(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++session_;
  active_ = true;
  code_.clear();
  claimed_ = false;
  needNewCode_ = true;
  done_.reset();

  bool shown = false;         // a code has been shown in this pairing mode
  bool sourceFailed = false;  // the last attempt to make a code failed
  for (;;) {
    // done_ is checked before stop, so a configuration already handed over is returned even if a
    // stop arrives at the same moment.
    if (done_) break;
    if (stop.stop_requested()) {
      active_ = false;
      code_.clear();
      return std::nullopt;
    }
    // Sleeps until a hand-over, a request for a new code, or a stop; the loop then checks all
    // three again.
    if (!needNewCode_) {
      cv_.wait(lock, stop, [this] { return done_.has_value() || needNewCode_; });
      continue;
    }

    // The lock is released while the code is made, so /pair requests are not blocked; meanwhile
    // they get 503 because code_ is empty.
    lock.unlock();
    auto made = hooks_.makeCode();
    if (!made) {
      // Only the first failure in a row is logged and reported, so retrying every codeRetry does
      // not flood the log.
      if (!sourceFailed) {
        corvel::log::logf(
            "pairing: could not make a confirmation code ({}) — no pairing is accepted; trying again every {}",
            made.error().text(), corvel::goDuration(settings_.codeRetry));
        if (report_) report_("pairing", "", "", "could not make a confirmation code — trying again");
      }
      sourceFailed = true;
      lock.lock();
      settled_ = true;  // /pair says why no code is accepted
      cv_.notify_all();
      lock.unlock();
      // After the pause the loop checks stop again before the next try.
      corvel::sleepFor(settings_.codeRetry, stop);
      lock.lock();
      continue;  // needNewCode_ is still set: try again
    }
    sourceFailed = false;
    lock.lock();
    needNewCode_ = false;
    code_ = *made;
    // A copy is taken under the lock, so the report and the log show this code even if a request
    // claims and clears code_ right after.
    const std::string code = code_;
    lock.unlock();

    // The state and the log come from this thread only, so they follow the
    // codes in the order they were made.
    if (report_) report_("pairing", code, "", "");
    if (!shown) {
      corvel::log::line("");
      corvel::log::line("  PAIRING MODE — in Lumora: My Nodes → Set up local node");
      corvel::log::logf("  confirmation code: {}", code);
      corvel::log::line("  waiting on the local /pair endpoint…");
      corvel::log::line("");
      shown = true;
    }
    lock.lock();
    // settled_ is set only after the code has been reported, so anyone woken by waitSettled finds
    // the pairing state already published.
    settled_ = true;
    cv_.notify_all();
  }

  // The mode is closed before returning, so later /pair requests get 409 until pairing starts
  // again.
  agentConfig cfg = std::move(*done_);
  done_.reset();
  active_ = false;
  code_.clear();
  claimed_ = false;
  lock.unlock();
  corvel::log::logf("paired with {}", corvel::goQuote(cfg.ServerURL));
  return cfg;
}

// Needs mu_ held. Returns 409 when pairing is off or a request holds the claimed code, and 503
// when pairing is on but no code exists yet.
bool pairer::refuseLocked(corvel::http::ServerResponse& res) const {
  if (!active_ || claimed_) {
    corvel::http::plainError(res, 409, "not in pairing mode");
    return true;
  }
  if (code_.empty()) {
    corvel::http::plainError(res, 503, kNoCodeYet);
    return true;
  }
  return false;
}

// The CORS headers go on every answer, errors included, so a browser page can read why it was
// refused. An OPTIONS preflight gets 204 without any check.
void pairer::handlePair(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Headers", "Content-Type");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (req.method != "POST") return corvel::http::plainError(res, 405, "POST only");
  {
    std::lock_guard lock(mu_);
    // An early refusal that skips parsing; the same check is repeated under the lock below because
    // the state can change in between.
    if (refuseLocked(res)) return;
  }

  body b;
  {
    // The size is checked before parsing. A body that is not a JSON object (or null) is refused,
    // and so is one whose three fields cannot be read as strings.
    if (req.body.size() > settings_.maxBodyBytes) return corvel::http::plainError(res, 400, "bad body");
    auto doc = corvel::json::parseFirst(req.body);
    if (!doc || !(doc->is_null() || doc->is_object()) || !corvel::json::readString(*doc, "server_url", b.serverURL) ||
        !corvel::json::readString(*doc, "token", b.token) || !corvel::json::readString(*doc, "code", b.code)) {
      return corvel::http::plainError(res, 400, "bad body");
    }
  }
  // Checked now, answered after the code (a wrong code is told first).
  std::optional<std::string> fieldProblem;
  if (b.serverURL.empty() || b.token.empty()) {
    fieldProblem = "missing server_url or token";
  } else if (auto st = checkPairingValues(b.serverURL, b.token); !st) {
    fieldProblem = st.error().text();
  }
  const std::string given = corvel::trimSpace(b.code);

  // Runs only for well-formed bodies, just before the code is compared. When it returns false it
  // has already answered the request.
  if (hooks_.admitTry && !hooks_.admitTry(req, res)) return;

  // Check and claim the code in one step: from here on no other request can
  // pass the check until this one has given the code back.
  std::string claimedCode;
  std::uint64_t session = 0;
  {
    std::lock_guard lock(mu_);
    if (refuseLocked(res)) return;
    // A wrong code keeps the code: replacing it would let any page keep
    // the owner's pairing failing. hooks_.admitTry bounds the guessing.
    if (!sameCode(given, code_)) return corvel::http::plainError(res, 403, "wrong confirmation code");
    // Field problems are reported only after the code matches, so a caller without the code learns
    // nothing about its values.
    if (fieldProblem) return corvel::http::plainError(res, 400, *fieldProblem);
    // With code_ emptied and claimed_ set, any other request gets 409 until this one restores the
    // code or hands over.
    claimedCode = std::exchange(code_, "");
    claimed_ = true;
    session = session_;
  }

  agentConfig cfg;
  cfg.ServerURL = b.serverURL;
  cfg.Token = b.token;
  // Saving runs without the lock. On failure the code is put back only if the same pairing mode is
  // still on, so the owner can retry with the code shown.
  if (auto st = hooks_.saveConfig(cfg); !st) {
    corvel::log::logf("pairing: could not save config: {}", st.error().text());
    {
      std::lock_guard lock(mu_);
      if (active_ && session_ == session) {
        code_ = claimedCode;
        claimed_ = false;
      }
    }
    return corvel::http::plainError(res, 500, "could not save config");
  }
  {
    std::lock_guard lock(mu_);
    // Only the pairing mode that this request claimed takes it; should that
    // mode have ended meanwhile, the hand-over is dropped (the file is written
    // all the same).
    if (active_ && session_ == session && !done_) {
      // Setting done_ wakes enterPairing, which returns cfg and clears claimed_.
      done_ = cfg;
      cv_.notify_all();
    }
  }

  // The answer is 200 even if the hand-over was dropped, since the file is already written.
  corvel::json::Writer w;
  w.beginObject().field("server_url", cfg.ServerURL).field("status", "paired").endObject();
  corvel::http::writeJson(res, 200, w.text());
}

// forgetFile records a removed node whose file could not be deleted. The next round then starts
// from an empty configuration, so pairing begins instead of rerunning that node.
void supervise(pairer& p, local::relayOrigin& origin, const agentLoop& runAgent, std::stop_token stop,
               supervisorSettings settings) {
  if (!settings.removeConfig) {
    // The default remover ignores the path and removes through the pairer's store.
    settings.removeConfig = [&p](const std::string&) { return p.store().remove(); };
  }
  bool forgetFile = false;  // the file of a removed node could not be deleted
  while (!stop.stop_requested()) {
    try {
      agentConfig cfg;
      if (!forgetFile) cfg = *p.store().snapshot();
      // The relay origin follows the configuration's server URL: empty while unpaired, then
      // updated again once pairing returns.
      origin.setRelayOrigin(cfg.ServerURL);
      if (!cfg.paired()) {
        auto paired = p.enterPairing(stop);
        // enterPairing gives nothing only when stopped.
        if (!paired) return;
        cfg = std::move(*paired);
        origin.setRelayOrigin(cfg.ServerURL);
      }
      forgetFile = false;

      // Releases anyone in waitSettled before the agent starts.
      p.markPaired();
      runAgent(p.cfgPath(), cfg, stop);
      if (stop.stop_requested()) return;

      // The agent returning without a stop means the node was removed, so its file is deleted
      // before pairing again.
      if (auto ec = settings.removeConfig(p.cfgPath())) {
        corvel::log::logf("agent: could not delete the configuration file ({}) — treating this node as unpaired",
                          corvel::pathError("remove", corvel::pathFromUtf8(p.cfgPath()), ec.value()).text());
        forgetFile = true;
      }
      corvel::log::line("agent: this node was removed from Lumora — waiting to pair again");
    } catch (const std::exception& e) {
      corvel::log::logf("agent: supervisor: {} — trying again in {}", e.what(),
                        corvel::goDuration(settings.faultPause));
      corvel::sleepFor(settings.faultPause, stop);
    } catch (...) {
      corvel::log::logf("agent: supervisor: unknown failure — trying again in {}",
                        corvel::goDuration(settings.faultPause));
      corvel::sleepFor(settings.faultPause, stop);
    }
  }
}

}  // namespace node
