// corvel-engine-probe: builds one inference engine from a models folder and
// says whether it is ready.
//
//   corvel-engine-probe --models <folder> --lib <libonnxruntime.so> [--ep <provider>] [--device <n>]
//
// Prints "engine ready" and the vocabulary size on success (exit status 0),
// the engine's error on failure (exit status 1); bad options exit with 2.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ocr/engine.h"
#include "ocr/vocabulary.h"

namespace {

int usage(std::string_view problem) {
  fmt::print(stderr, "corvel-engine-probe: {}\n", problem);
  fmt::print(stderr, "usage: corvel-engine-probe --models <folder> --lib <library> [--ep <provider>] [--device <n>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ocr::Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    std::string_view name = arg;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (arg == "--models" || arg == "--lib" || arg == "--ep" || arg == "--device") {
      if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
      value = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      return usage("builds one inference engine");
    }
    if (name == "--models") {
      cfg.ModelsDir = value;
    } else if (name == "--lib") {
      cfg.SharedLibPath = value;
    } else if (name == "--ep") {
      cfg.ExecutionProvider = value;
    } else if (name == "--device") {
      char* end = nullptr;
      cfg.GPUDeviceID = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return usage(fmt::format("bad device index {}", value));
    } else {
      return usage(fmt::format("unknown option {}", arg));
    }
  }
  if (cfg.ModelsDir.empty()) return usage("--models is required");

  auto engine = ocr::New(cfg);
  if (!engine) {
    fmt::print(stderr, "{}\n", engine.error().text());
    return 1;
  }
  const auto& e = **engine;
  fmt::print("engine ready\n");
  fmt::print("onnxruntime {} from {}\n", e.runtime().version, e.runtime().libraryPath);
  fmt::print("vocabulary {} entries ({})\n", e.vocab().size(), ocr::compiledDictionaryName());
  fmt::print("direction classifier {}\n", e.cls() != nullptr ? "loaded" : "absent");
  (*engine)->Close();
  return 0;
}
