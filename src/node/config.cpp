#include "node/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/gotext.h"

namespace fs = std::filesystem;
using corvel::Error;
using corvel::json::Value;
using corvel::json::Writer;

namespace node {

std::string encodeAgentConfig(const agentConfig& c) {
  Writer w(2);
  w.beginObject();
  w.field("server_url", c.ServerURL);
  w.field("token", c.Token);
  if (!c.PreferredVariant.empty()) w.field("preferred_variant", c.PreferredVariant);
  if (!c.Schedules.empty()) {
    w.key("schedules").beginObject();
    for (const auto& [k, v] : c.Schedules) w.field(k, v);
    w.endObject();
  }
  auto list = [&](const std::vector<std::string>& l) {
    w.beginArray();
    for (const auto& s : l) w.string(s);
    w.endArray();
  };
  if (!c.DisabledTasks.empty()) {
    w.key("disabled_tasks");
    list(c.DisabledTasks);
  }
  if (!c.TaskAllow.empty()) {
    w.key("task_allow").beginObject();
    for (const auto& [k, v] : c.TaskAllow) {
      w.key(k);
      list(v);
    }
    w.endObject();
  }
  if (!c.TaskOwned.empty()) {
    w.key("task_owned").beginObject();
    for (const auto& [k, v] : c.TaskOwned) w.field(k, v);
    w.endObject();
  }
  if (!c.TaskOutbox.empty()) {
    w.key("task_outbox").beginArray();
    for (const auto& e : c.TaskOutbox) {
      w.beginObject().field("node_id", e.NodeID).field("task", e.Task).field("on", e.On).endObject();
    }
    w.endArray();
  }
  if (!c.LibraryPaths.empty()) {
    w.key("library_paths").beginObject();
    for (const auto& [k, v] : c.LibraryPaths) w.field(k, v);
    w.endObject();
  }
  if (c.CarryComicVine) w.field("carry_comic_vine", true);
  if (!c.ComicVineKey.empty()) w.field("comic_vine_key", c.ComicVineKey);
  w.endObject();
  // Only strings, booleans and structure: encoding cannot fail.
  return std::move(w).finish().value_or(std::string());
}

namespace {

// Key lookup as the server's decoder does it: letter case aside.
bool keyMatches(const std::string& have, std::string_view want) { return corvel::equalFoldASCII(have, want); }

struct Decoder {
  std::optional<Error>* first;
  void problem(std::string_view key, std::string_view want, const Value& got) {
    if (first != nullptr && !first->has_value()) {
      first->emplace(fmt::format("json: cannot unmarshal {} into Go struct field agentConfig.{} of type {}", got.type_name(),
                                 key, want));
    }
  }
  void str(std::string_view key, const Value& v, std::string& out) {
    if (v.is_null()) return;
    if (v.is_string()) {
      out = v.get<std::string>();
    } else {
      problem(key, "string", v);
    }
  }
  void boolean(std::string_view key, const Value& v, bool& out) {
    if (v.is_null()) return;
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      problem(key, "bool", v);
    }
  }
  void list(std::string_view key, const Value& v, std::vector<std::string>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      problem(key, "[]string", v);
      return;
    }
    out.clear();
    for (const auto& e : v) {
      std::string s;
      str(key, e, s);
      out.push_back(std::move(s));
    }
  }
  template <class T, class F>
  void map(std::string_view key, std::string_view want, const Value& v, std::map<std::string, T>& out, F elem) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) {
      problem(key, want, v);
      return;
    }
    for (const auto& [k, e] : v.items()) {
      T t{};
      elem(e, t);
      out[k] = std::move(t);
    }
  }
  void outbox(std::string_view key, const Value& v, std::vector<taskEvent>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      problem(key, "[]main.taskEvent", v);
      return;
    }
    out.clear();
    for (const auto& e : v) {
      taskEvent ev;
      if (e.is_object()) {
        for (const auto& [k, f] : e.items()) {
          if (keyMatches(k, "node_id")) {
            str("task_outbox.node_id", f, ev.NodeID);
          } else if (keyMatches(k, "task")) {
            str("task_outbox.task", f, ev.Task);
          } else if (keyMatches(k, "on")) {
            boolean("task_outbox.on", f, ev.On);
          }
        }
      } else if (!e.is_null()) {
        problem(key, "main.taskEvent", e);
      }
      out.push_back(std::move(ev));
    }
  }
};

}  // namespace

agentConfig decodeAgentConfig(const Value& doc, std::optional<Error>* firstError) {
  agentConfig c;
  Decoder d{firstError};
  if (doc.is_null()) return c;
  if (!doc.is_object()) {
    d.problem("", "main.agentConfig", doc);
    return c;
  }
  for (const auto& [k, v] : doc.items()) {
    if (keyMatches(k, "server_url")) {
      d.str("server_url", v, c.ServerURL);
    } else if (keyMatches(k, "token")) {
      d.str("token", v, c.Token);
    } else if (keyMatches(k, "preferred_variant")) {
      d.str("preferred_variant", v, c.PreferredVariant);
    } else if (keyMatches(k, "schedules")) {
      d.map("schedules", "map[string]string", v, c.Schedules,
            [&](const Value& e, std::string& out) { d.str("schedules", e, out); });
    } else if (keyMatches(k, "disabled_tasks")) {
      d.list("disabled_tasks", v, c.DisabledTasks);
    } else if (keyMatches(k, "task_allow")) {
      d.map("task_allow", "map[string][]string", v, c.TaskAllow,
            [&](const Value& e, std::vector<std::string>& out) { d.list("task_allow", e, out); });
    } else if (keyMatches(k, "task_owned")) {
      d.map("task_owned", "map[string]bool", v, c.TaskOwned, [&](const Value& e, bool& out) { d.boolean("task_owned", e, out); });
    } else if (keyMatches(k, "task_outbox")) {
      d.outbox("task_outbox", v, c.TaskOutbox);
    } else if (keyMatches(k, "library_paths")) {
      d.map("library_paths", "map[string]string", v, c.LibraryPaths,
            [&](const Value& e, std::string& out) { d.str("library_paths", e, out); });
    } else if (keyMatches(k, "carry_comic_vine")) {
      d.boolean("carry_comic_vine", v, c.CarryComicVine);
    } else if (keyMatches(k, "comic_vine_key")) {
      d.str("comic_vine_key", v, c.ComicVineKey);
    }
  }
  return c;
}

agentConfig loadAgentConfig(const std::string& path) {
  if (path.empty()) return {};
  auto data = corvel::readFile(path);
  if (!data) return {};
  auto doc = corvel::json::parse(*data);
  if (!doc) return {};
  return decodeAgentConfig(*doc);
}

corvel::Result<agentConfig> readAgentConfigForChange(const std::string& path) {
  if (path.empty()) return corvel::fail("no configuration file path");
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return corvel::fail(fmt::format("configuration file {} cannot be looked up, not changing it: {}", path, ec.message()));
  }
  if (!fs::exists(st)) return agentConfig{};
  auto data = corvel::readFile(path);
  if (!data) {
    return corvel::fail(Error::wrap(fmt::format("configuration file {} cannot be read, not changing it", path), data.error()));
  }
  auto doc = corvel::json::parse(*data);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return corvel::fail(fmt::format("configuration file {} is damaged, not changing it", path));
  }
  return decodeAgentConfig(*doc);
}

corvel::Status saveAgentConfig(const std::string& path, const agentConfig& c) {
  if (path.empty()) return corvel::fail("open : no such file or directory");
  std::string data = encodeAgentConfig(c);
  fs::path p(path);
  fs::path dir = p.parent_path();
  if (!dir.empty() && dir != ".") {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return corvel::fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
      ::chmod(dir.c_str(), 0755);
    }
  }
  return corvel::writeFileAtomic(p, data, 0600);
}

void liveConfig::bind(std::shared_ptr<agentConfig> cfg, std::string path) {
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
  path_ = std::move(path);
}

void liveConfig::release() {
  std::lock_guard lk(mu_);
  cfg_.reset();
  path_.clear();
}

bool liveConfig::bound() const {
  std::lock_guard lk(mu_);
  return cfg_ != nullptr;
}

corvel::Status liveConfig::persistCfg(const configChange& change) {
  return persistIfBound(change).value_or(corvel::Status{});
}

std::optional<corvel::Status> liveConfig::persistIfBound(const configChange& change) {
  std::lock_guard lk(mu_);
  if (!cfg_) return std::nullopt;
  change(*cfg_);
  return saveAgentConfig(path_, *cfg_);
}

corvel::Status updateAgentConfig(liveConfig& live, localControl& lc, const configChange& change) {
  // Checking and applying under one hold of the live lock: a loop that
  // unbinds in between must not make the change vanish.
  if (auto r = live.persistIfBound(change)) return *r;
  std::lock_guard lk(lc.mu);
  auto cfg = readAgentConfigForChange(lc.cfgPath);
  if (!cfg) return corvel::fail(cfg.error());
  change(*cfg);
  return saveAgentConfig(lc.cfgPath, *cfg);
}

}  // namespace node
