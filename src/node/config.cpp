#include "node/config.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "common/files.h"
#include "common/gotext.h"
#include "common/log.h"

namespace fs = std::filesystem;
using corvel::Error;
using corvel::json::Value;
using corvel::json::Writer;

namespace node {

std::string encodeAgentConfig(const agentConfig& c) {
  Writer w(2);
  records::writeValue(w, c);
  // Only strings, booleans and structure: encoding cannot fail.
  return std::move(w).finish().value_or(std::string());
}

namespace {

// The Go type a field of type T is declared with, as the type errors name it.
template <class T>
std::string goType() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (records::isList<T>) {
    return "[]" + goType<typename T::value_type>();
  } else if constexpr (records::isMap<T>) {
    return "map[string]" + goType<typename T::mapped_type>();
  } else {
    return fmt::format("main.{}", T::goName);
  }
}

// Reads a document into a record by walking its field list, leniently: key
// lookup is without regard to letter case (as the server's decoder does it);
// a value of the wrong type leaves its field as it was, is noted (the first
// one only) and the other fields are still read.
struct configReader {
  std::optional<Error>* first;

  void problem(std::string_view key, std::string_view want, const Value& got) {
    if (first != nullptr && !first->has_value()) {
      first->emplace(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", got.type_name(),
                                 agentConfig::goName, key, want));
    }
  }

  // Each key of `obj` that names a field of `r` is read into it; `prefix`
  // leads the key in error texts ("task_outbox.").
  template <class R>
  void record(const std::string& prefix, const Value& obj, R& r) {
    for (const auto& [k, v] : obj.items()) {
      bool done = false;
      auto visit = [&](std::string_view key, auto& member, unsigned = kAlways) {
        if (done || !corvel::equalFoldASCII(k, key)) return;
        done = true;
        value(prefix + std::string(key), v, member);
      };
      R::fields(r, visit);
    }
  }

  template <class T>
  void value(const std::string& key, const Value& v, T& out) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
      if (v.is_null()) return;
      if (std::is_same_v<T, std::string> ? !v.is_string() : !v.is_boolean()) return problem(key, goType<T>(), v);
      out = v.template get<T>();
    } else if constexpr (records::isList<T>) {
      // null empties a list; a list replaces the old one whole.
      if (v.is_null()) return out.clear();
      if (!v.is_array()) return problem(key, goType<T>(), v);
      out.clear();
      for (const auto& e : v) {
        typename T::value_type x{};
        value(key, e, x);
        out.push_back(std::move(x));
      }
    } else if constexpr (records::isMap<T>) {
      // null empties a map; a map's entries are added to the old ones.
      if (v.is_null()) return out.clear();
      if (!v.is_object()) return problem(key, goType<T>(), v);
      for (const auto& [k, e] : v.items()) {
        typename T::mapped_type x{};
        value(key, e, x);
        out[k] = std::move(x);
      }
    } else {
      if (v.is_null()) return;
      if (!v.is_object()) return problem(key, goType<T>(), v);
      record(key + ".", v, out);
    }
  }
};

}  // namespace

agentConfig decodeAgentConfig(const Value& doc, std::optional<Error>* firstError) {
  agentConfig c;
  configReader d{firstError};
  if (doc.is_null()) return c;
  if (!doc.is_object()) {
    d.problem("", goType<agentConfig>(), doc);
    return c;
  }
  d.record("", doc, c);
  return c;
}

corvel::Result<agentConfig> readAgentConfig(const std::string& path, std::size_t maxBytes) {
  if (path.empty()) return agentConfig{};
  std::error_code ec;
  const fs::path file = corvel::pathFromUtf8(path);
  auto st = fs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return corvel::fail(fmt::format("stat {}: {}", path, ec.message()));
  }
  if (!fs::exists(st)) return agentConfig{};
  if (fs::is_directory(st)) return corvel::fail("it is a folder, not a file");
  auto data = corvel::readFile(file, maxBytes);
  if (!data) return corvel::fail(data.error());
  std::string_view text(*data);
  // A byte-order mark, as editors on Windows write one.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.find('\0') != std::string_view::npos) return corvel::fail("it holds NUL bytes");
  auto doc = corvel::json::parse(text);
  if (!doc) return corvel::fail(doc.error());
  if (!doc->is_object() && !doc->is_null())
    return corvel::fail(fmt::format("it holds a JSON {}, not an object", doc->type_name()));
  return decodeAgentConfig(*doc);
}

const corvel::Error errConfigTooLarge = corvel::Error::sentinel("the configuration would be too large");

corvel::Status saveAgentConfig(const std::string& path, const agentConfig& c, std::size_t maxBytes) {
  if (path.empty()) return corvel::fail("open : no such file or directory");
  std::string data = encodeAgentConfig(c);
  if (data.size() > maxBytes) {
    return std::unexpected(corvel::Error::withCause(
        fmt::format("{} would be {} bytes, over the {} bytes the node reads back", path, data.size(), maxBytes),
        errConfigTooLarge));
  }
  const fs::path p = corvel::pathFromUtf8(path);
  fs::path dir = p.parent_path();
  if (!dir.empty() && dir != ".") {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return corvel::fail(fmt::format("mkdir {}: {}", corvel::utf8Path(dir), ec.message()));
      fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
    }
  }
  return corvel::writeFileAtomic(p, data, 0600);
}

configStore::configStore(std::string path, configStoreSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {
  auto read = readAgentConfig(path_, settings_.maxBytes);
  std::lock_guard lk(mu_);
  if (read) {
    work_ = std::move(*read);
    snap_ = std::make_shared<const agentConfig>(work_);
    return;
  }
  snap_ = std::make_shared<const agentConfig>();
  damagedInPlace_ = !setAsideLocked(read.error().text());
}

bool configStore::setAsideLocked(const std::string& reason) {
  const std::string stamp = corvel::fileStamp(settings_.now ? settings_.now() : std::chrono::system_clock::now());
  std::string aside = path_ + ".damaged-" + stamp;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(corvel::pathFromUtf8(aside), ec)) && n < 100; ++n) {
    aside = fmt::format("{}.damaged-{}-{}", path_, stamp, n);
  }
  corvel::log::logf("configuration file {} is damaged: {}", path_, reason);
  if (fs::rename(corvel::pathFromUtf8(path_), corvel::pathFromUtf8(aside), ec); ec) {
    corvel::log::logf("config: could not set the damaged file aside ({}) — it is not written over",
                      corvel::pathError("rename", corvel::pathFromUtf8(path_), ec.value()).text());
    return false;
  }
  corvel::log::logf("config: the damaged file is kept as {}; the node starts unpaired", aside);
  return true;
}

std::shared_ptr<const agentConfig> configStore::snapshot() const {
  std::lock_guard lk(snapMu_);
  return snap_;
}

void configStore::publish(std::shared_ptr<const agentConfig> next) {
  std::lock_guard lk(snapMu_);
  snap_ = std::move(next);
}

corvel::Status configStore::writeLocked(const agentConfig& c) {
  if (damagedInPlace_) {
    // Whatever the damaged file held is kept for its owner; a save never
    // writes over it.
    auto damage = readAgentConfig(path_, settings_.maxBytes);
    if (!damage && !setAsideLocked(damage.error().text())) {
      return corvel::fail(fmt::format("configuration file {} is damaged and could not be set aside", path_));
    }
    damagedInPlace_ = false;
  }
  if (auto st = saveAgentConfig(path_, c, settings_.maxBytes); !st) return st;
  publish(std::make_shared<const agentConfig>(c));
  return corvel::ok();
}

corvel::Status configStore::saveWorkLocked() {
  corvel::Status st = writeLocked(work_);
  // Outside a run a change that cannot be saved is not kept. A change that
  // would make the file too large to read back is undone in a run too,
  // rather than kept for the next save, which it would refuse as well.
  if (!st && (!running_ || st.error().is(errConfigTooLarge))) work_ = *snapshot();
  return st;
}

corvel::Status configStore::save(const agentConfig& c) {
  std::lock_guard lk(mu_);
  if (auto st = writeLocked(c); !st) return st;
  work_ = c;
  return corvel::ok();
}

corvel::Status configStore::update(const configChange& change) {
  std::lock_guard lk(mu_);
  change(work_);
  return saveWorkLocked();
}

corvel::Status configStore::saveLocked() {
  if (!running_) return corvel::ok();
  return saveWorkLocked();
}

std::error_code configStore::remove() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  fs::remove(corvel::pathFromUtf8(path_), ec);
  work_ = agentConfig{};
  publish(std::make_shared<const agentConfig>());
  return ec;
}

void configStore::beginRun() {
  std::lock_guard lk(mu_);
  work_ = *snapshot();
  running_ = true;
  ++runs_;
}

void configStore::endRun() {
  std::lock_guard lk(mu_);
  running_ = false;
  work_ = *snapshot();
}

bool configStore::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace node
