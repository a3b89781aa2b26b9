// The node's configuration file (node.config) and its one owner in the
// running node, which lends the agent run its configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "node/record_writer.h"

namespace node {

// One owner change of a node's task list, kept until the server has seen it.
struct taskEvent {
  std::string NodeID;
  std::string Task;
  bool On = false;
  bool operator==(const taskEvent&) const = default;
  static constexpr std::string_view goName = "taskEvent";
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("node_id", s.NodeID);
    v("task", s.Task);
    v("on", s.On);
  }
};

struct agentConfig {
  std::string ServerURL;
  std::string Token;
  std::string PreferredVariant;
  std::map<std::string, std::string> Schedules;
  std::vector<std::string> DisabledTasks;
  std::map<std::string, std::vector<std::string>> TaskAllow;
  std::map<std::string, bool> TaskOwned;
  std::vector<taskEvent> TaskOutbox;
  std::map<std::string, std::string> LibraryPaths;
  bool CarryComicVine = false;
  std::string ComicVineKey;

  bool paired() const { return !ServerURL.empty() && !Token.empty(); }
  bool operator==(const agentConfig&) const = default;

  // node.config's keys, in file order; the encoder and the decoder both walk
  // this list.
  static constexpr std::string_view goName = "agentConfig";
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v("server_url", s.ServerURL);
    v("token", s.Token);
    v("preferred_variant", s.PreferredVariant, kOmitEmpty);
    v("schedules", s.Schedules, kOmitEmpty);
    v("disabled_tasks", s.DisabledTasks, kOmitEmpty);
    v("task_allow", s.TaskAllow, kOmitEmpty);
    v("task_owned", s.TaskOwned, kOmitEmpty);
    v("task_outbox", s.TaskOutbox, kOmitEmpty);
    v("library_paths", s.LibraryPaths, kOmitEmpty);
    v("carry_comic_vine", s.CarryComicVine, kOmitEmpty);
    v("comic_vine_key", s.ComicVineKey, kOmitEmpty);
  }
};

using configChange = std::function<void(agentConfig&)>;

// A configuration file larger than this is not read (it counts as damaged).
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// The file's exact form: two-space indent, keys in field order, maps sorted,
// empty optional keys left out, no trailing line feed.
std::string encodeAgentConfig(const agentConfig& c);

// Decodes a parsed document key by key. Keys that name no field are ignored;
// a value of the wrong type leaves its field empty and the others are still
// decoded. The first such problem is returned in `firstError` when given.
agentConfig decodeAgentConfig(const corvel::json::Value& doc, std::optional<corvel::Error>* firstError = nullptr);

// Reads the file: a missing file is an empty configuration; a file that
// cannot be read, is larger than `maxBytes`, is not one JSON object (null
// aside) or is a folder is an error with the reason. A leading UTF-8
// byte-order mark is skipped. Keys with a value of the wrong type are skipped
// and the others kept, as decodeAgentConfig does.
corvel::Result<agentConfig> readAgentConfig(const std::string& path, std::size_t maxBytes = kMaxConfigBytes);

// The refusal of a save whose file would be larger than what is read back
// (told apart with is()): nothing is written, the file stays as it was.
extern const corvel::Error errConfigTooLarge;

// Writes the whole file through a temporary file in the same folder (mode
// 0600 whatever the old file had) and renames it into place; creates the
// folder (0755) first when needed. A configuration whose file would pass
// `maxBytes` is refused with errConfigTooLarge before anything is written.
corvel::Status saveAgentConfig(const std::string& path, const agentConfig& c, std::size_t maxBytes = kMaxConfigBytes);

struct configStoreSettings {
  std::size_t maxBytes = kMaxConfigBytes;  // a larger file counts as damaged
  // The time stamp in the name of a damaged file set aside; empty: now.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The one owner of node.config, in memory and on disk: the agent loop, the
// owner's policy guards, the local routes and the carrier read and change the
// configuration through here. Every reader takes a snapshot and never reads
// the file; every change goes through here: the file is written whole
// (atomically, 0600) and then the snapshot is replaced.
//
// Opening reads the file once. A damaged file is logged
// "configuration file <path> is damaged: <reason>" and renamed to
// "<path>.damaged-<UTC time, 20060102T150405Z>" (a "-N" suffix when taken) so
// that nothing written later replaces it; the snapshot is then empty
// (unpaired). Should the rename fail, every save tries it again first and
// fails while it cannot.
//
// While an agent run is on (beginRun to endRun) the store also lends the run
// its configuration in place: the policy guards read and change it under
// mu() and save it with saveLocked(). A change that cannot be saved during a
// run stays in memory for the next save; outside a run, and for a change
// refused as too large, it is undone. Each run starts from the snapshot.
//
// Locks: mu() serialises every change and is held across the file write; the
// guards use it as their own lock. The snapshot lock is innermost and held
// only to copy a pointer.
class configStore {
 public:
  explicit configStore(std::string path, configStoreSettings settings = {});
  configStore(const configStore&) = delete;
  configStore& operator=(const configStore&) = delete;

  const std::string& path() const { return path_; }
  // The configuration as last read or written; never null.
  std::shared_ptr<const agentConfig> snapshot() const;
  // Replaces the file with `c`, then the snapshot (and a run's
  // configuration). On failure all stay.
  corvel::Status save(const agentConfig& c);
  // Applies `change` to the configuration (a run's while one is on) and
  // saves it whole, one writer at a time.
  corvel::Status update(const configChange& change);
  // Deletes the file (a missing one is no failure); the configuration
  // becomes empty either way, so the old pairing is not used again.
  std::error_code remove();

  // A run's configuration: beginRun starts it from the snapshot, endRun
  // drops what it could not save.
  void beginRun();
  void endRun();
  bool running() const;

  // The configuration lock (see above).
  std::mutex& mu() const { return mu_; }
  // The run's configuration, or nullptr outside a run. Only while holding
  // mu().
  agentConfig* cfgLocked() { return running_ ? &work_ : nullptr; }
  // Which run is on (1 for the first), 0 outside a run. Only while holding
  // mu().
  std::uint64_t runLocked() const { return running_ ? runs_ : 0; }
  // Saves the run's configuration whole; nothing outside a run. A save
  // refused as too large puts it back to what the file holds. Only while
  // holding mu().
  corvel::Status saveLocked();

 private:
  corvel::Status writeLocked(const agentConfig& c);
  corvel::Status saveWorkLocked();
  bool setAsideLocked(const std::string& reason);
  void publish(std::shared_ptr<const agentConfig> next);

  const std::string path_;
  const configStoreSettings settings_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  bool damagedInPlace_ = false;
  agentConfig work_;  // the snapshot, plus a run's unsaved changes
  bool running_ = false;
  std::uint64_t runs_ = 0;
  mutable std::mutex snapMu_;
  std::shared_ptr<const agentConfig> snap_;  // guarded by snapMu_
};

}  // namespace node
