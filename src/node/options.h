// The node's command line and the environment variables that give its
// defaults.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace node {

struct Options {
  std::string models;
  std::string lib;
  std::string addr;
  std::string ep;
  std::string config;
  std::string pair;
  std::string server;
  std::string token;
  bool service = false;
  bool open = false;
  bool version = false;
};

inline constexpr int kMaxConcurrentRuns = 16;

// The number CORVEL_CONCURRENT_RUNS names: "auto" gives `automatic`, a
// decimal number from 1 to kMaxConcurrentRuns itself; anything else nothing.
std::optional<int> concurrentRunsFrom(const std::string& word, int automatic);

inline constexpr int kMinTextMapMemoryMB = 64;
inline constexpr int kMaxTextMapMemoryMB = 1 << 20;

// The MiB CORVEL_TEXT_MAP_MEMORY_MB names: a decimal number from
// kMinTextMapMemoryMB to kMaxTextMapMemoryMB; anything else nothing.
std::optional<int> textMapMemoryFrom(const std::string& word);

// Looks up an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char*)>;

// The value of the variable, or `fallback` when it is unset or empty.
std::string envOr(const EnvLookup& env, const char* name, const std::string& fallback);

struct ParsedOptions {
  Options opts;
  // -1: go on starting; otherwise the process ends with this status after
  // `stderrText` has been written.
  int exitCode = -1;
  std::string stderrText;
};

// Parses argv (argv[0] is the program's path). `defaultModels` and
// `defaultConfig` are the path defaults used when the environment gives none.
ParsedOptions parseOptions(const std::vector<std::string>& argv, const EnvLookup& env, const std::string& defaultModels,
                           const std::string& defaultConfig);

}  // namespace node
