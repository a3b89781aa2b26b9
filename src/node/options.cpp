/*
 * Reads the node's command line into Options. Each string flag defaults to an environment variable
 * when that variable is set and non-empty, otherwise to a fixed or caller-given default. The parse
 * outcome becomes the exit code: ok leaves -1, help gives 0 and an error gives 2, with the text to
 * print in stderrText. Two helpers check the numeric words for concurrent runs and text-map
 * memory.
 */
#include "node/options.h"

#include "node/flags.h"

namespace node {

// The lookup returns empty for an unset variable, so unset and set-to-empty both fall back.
std::string envOr(const EnvLookup& env, const char* name, const std::string& fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

namespace {

// A plain decimal number from `lo` to `hi` (no sign, no leading zero).
std::optional<int> decimalIn(const std::string& word, int lo, int hi) {
  // Capping at 9 digits keeps n below 10^9, within int, before the range check. "07" and "+3" are
  // refused, and "0" passes the shape check but fails when lo is 1.
  if (word.empty() || word.size() > 9 || (word.size() > 1 && word[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace

// Only the exact lower-case word "auto" selects the automatic count. With the maximum of 16, "16"
// gives 16 and "17" gives nothing.
std::optional<int> concurrentRunsFrom(const std::string& word, int automatic) {
  if (word == "auto") return automatic;
  return decimalIn(word, 1, kMaxConcurrentRuns);
}

// The top bound, 1 << 20 = 1048576, has 7 digits, so it fits the 9-digit cap.
std::optional<int> textMapMemoryFrom(const std::string& word) {
  return decimalIn(word, kMinTextMapMemoryMB, kMaxTextMapMemoryMB);
}

ParsedOptions parseOptions(const std::vector<std::string>& argv, const EnvLookup& env, const std::string& defaultModels,
                           const std::string& defaultConfig) {
  ParsedOptions r;
  Options& o = r.opts;
  // The program name comes from argv[0], or a fixed name when argv is empty.
  FlagSet fs(argv.empty() ? std::string("corvel") : argv[0]);
  fs.stringVar(&o.models, "models", envOr(env, "OCR_MODELS_DIR", defaultModels), "model bundle dir");
  fs.stringVar(&o.lib, "lib", envOr(env, "OCR_ORT_LIB", ""), "onnxruntime shared library path");
  fs.stringVar(&o.addr, "addr", envOr(env, "OCR_NODE_ADDR", ":9000"), "listen address");
  fs.stringVar(&o.ep, "ep", envOr(env, "OCR_EXECUTION_PROVIDER", ""),
               "execution provider: cpu|cuda|directml|openvino|coreml");
  fs.stringVar(&o.config, "config", envOr(env, "OCR_NODE_CONFIG", defaultConfig), "agent pairing config file");
  fs.stringVar(&o.pair, "pair", "",
               "pairing code from Lumora's My Nodes (base64 of server URL + token) \xE2\x80\x94 persists then runs");
  fs.stringVar(&o.server, "server", "", "Lumora base URL (alternative to --pair; persists with --token)");
  fs.stringVar(&o.token, "token", "", "per-node pairing token (used with --server)");
  fs.boolVar(&o.service, "service", false,
             "headless: serve the dashboard over HTTP but don't open a window (for a GPU box with no display)");
  fs.boolVar(&o.open, "open", false, "open the dashboard in the browser on start (the installer passes this)");
  fs.boolVar(&o.version, "version", false, "print the version and exit");

  std::vector<std::string> args;
  // Only the words after the program path are parsed as flags.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  switch (fs.parse(args, r.stderrText)) {
    case FlagSet::Outcome::ok: break;
    case FlagSet::Outcome::help: r.exitCode = 0; break;
    case FlagSet::Outcome::error: r.exitCode = 2; break;
  }
  return r;
}

}  // namespace node
