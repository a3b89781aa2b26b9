// The node's configuration file (node.config) and the live configuration the
// running agent shares with the owner's policy guards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace node {

// One owner change of a node's task list, kept until the server has seen it.
struct taskEvent {
  std::string NodeID;
  std::string Task;
  bool On = false;
  bool operator==(const taskEvent&) const = default;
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
};

using configChange = std::function<void(agentConfig&)>;

// The file's exact form: two-space indent, keys in field order, maps sorted,
// empty optional keys left out, no trailing line feed.
std::string encodeAgentConfig(const agentConfig& c);

// Decodes a parsed document key by key. Keys that name no field are ignored;
// a value of the wrong type leaves its field empty and the others are still
// decoded. The first such problem is returned in `firstError` when given.
agentConfig decodeAgentConfig(const corvel::json::Value& doc, std::optional<corvel::Error>* firstError = nullptr);

// Never fails: a missing, unreadable or malformed file reads as empty.
agentConfig loadAgentConfig(const std::string& path);

// Like loadAgentConfig for a change about to be written back: a missing file
// reads as empty, but a file that exists and cannot be read or parsed is an
// error (writing over it would lose what it holds).
corvel::Result<agentConfig> readAgentConfigForChange(const std::string& path);

// Writes the whole file through a temporary file in the same folder (mode
// 0600 whatever the old file had) and renames it into place; creates the
// folder (0755) first when needed.
corvel::Status saveAgentConfig(const std::string& path, const agentConfig& c);

// The one live configuration of a running agent loop, with its lock. The
// policy guards use mu() as their own lock.
class liveConfig {
 public:
  std::mutex& mu() const { return mu_; }

  void bind(std::shared_ptr<agentConfig> cfg, std::string path);
  void release();
  bool bound() const;

  // Applies `change` to the bound configuration and saves it whole; does
  // nothing when unbound. A failed save keeps the change in memory.
  corvel::Status persistCfg(const configChange& change);
  // The same, but says when nothing was bound (nothing applied).
  std::optional<corvel::Status> persistIfBound(const configChange& change);

  // Only while holding mu().
  agentConfig* cfgLocked() const { return cfg_.get(); }
  const std::string& pathLocked() const { return path_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<agentConfig> cfg_;
  std::string path_;
};

// The configuration path and models folder given at start-up, with the lock
// that serialises changes while no agent loop runs.
struct localControl {
  std::string cfgPath;
  std::string modelsDir;
  std::mutex mu;
};

// The one entry through which other parts of the node change the
// configuration: the live configuration while an agent loop runs, otherwise
// load, change and save the file under the local-control lock.
corvel::Status updateAgentConfig(liveConfig& live, localControl& lc, const configChange& change);

}  // namespace node
