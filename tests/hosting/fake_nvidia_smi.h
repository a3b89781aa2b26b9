// A stand-in nvidia-smi first on PATH for one scope, for the tests that run
// the real command runner. On Linux it is a shell script written from the
// behaviour asked for; on Windows a copy of the test program
// tests/windows/fake_nvidia_smi.cpp, named nvidia-smi.exe, that reads the
// behaviour from nvidia-smi.json beside it and records every start in
// nvidia-smi.runs.jsonl there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#ifdef _WIN32
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>
#endif

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace hostingtest {

// What the fake prints and how it ends.
struct smiBehaviour {
  // Printed when run without arguments (the driver's banner).
  std::string banner;
  // Printed for exactly "--query-gpu=index,name,memory.total"
  // "--format=csv,noheader,nounits". Any other arguments are printed back,
  // each as "[argument]".
  std::string gpuTable;
  // Then this many bytes of 'x'.
  std::size_t flood = 0;
  // Then: leave a child that keeps the output open, and end.
  bool childHoldsOutput = false;
  // Then: never end.
  bool hang = false;
  int exitCode = 0;
};

// The driver's banner, as nvidia-smi prints it without arguments.
inline std::string smiBanner(const std::string& cudaVersion) {
  return fmt::format(
      "+-----------------------------------------------------------------------------------------+\r\n"
      "| NVIDIA-SMI 550.54.14              Driver Version: 550.54.14      CUDA Version: {}     |\r\n"
      "|-----------------------------------------+------------------------+----------------------+\r\n",
      cudaVersion);
}

class fakeNvidiaSmi {
 public:
  // Puts the (still empty) folder first on PATH: until behave() there is no
  // nvidia-smi in it.
  fakeNvidiaSmi() : oldPath_(platform::getenv("PATH")) {
    std::filesystem::create_directories(bin_);
#ifdef _WIN32
    platform::setenv("PATH", bin_.string() + ";" + oldPath_);
#else
    platform::setenv("PATH", bin_.string() + ":/usr/bin:/bin");
#endif
  }
  ~fakeNvidiaSmi() { platform::setenv("PATH", oldPath_); }
  fakeNvidiaSmi(const fakeNvidiaSmi&) = delete;
  fakeNvidiaSmi& operator=(const fakeNvidiaSmi&) = delete;

  void behave(const smiBehaviour& b) {
#ifdef _WIN32
    const auto program = bin_ / "nvidia-smi.exe";
    if (!std::filesystem::exists(program)) std::filesystem::copy_file(CORVEL_FAKE_NVIDIA_SMI, program);
    // The texts in hexadecimal: they may hold any bytes, JSON only UTF-8.
    const nlohmann::json spec{{"banner", hex(b.banner)}, {"gpuTable", hex(b.gpuTable)},
                              {"flood", b.flood},        {"child", b.childHoldsOutput},
                              {"hang", b.hang},          {"exit", b.exitCode}};
    testsupport::writeAll(bin_ / "nvidia-smi.json", spec.dump());
#else
    std::string script =
        "#!/bin/sh\n"
        "if [ $# -eq 2 ] && [ \"$1\" = --query-gpu=index,name,memory.total ] && "
        "[ \"$2\" = --format=csv,noheader,nounits ]; then\n"
        "  printf '%s' " +
        shellQuote(b.gpuTable) +
        "\n"
        "elif [ $# -eq 0 ]; then\n"
        "  printf '%s' " +
        shellQuote(b.banner) +
        "\n"
        "else\n"
        "  for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
        "fi\n";
    if (b.flood > 0) script += fmt::format("head -c {} /dev/zero | tr '\\0' x\n", b.flood);
    if (b.childHoldsOutput) script += "sleep 60 &\n";
    if (b.hang) script += "exec sleep 60\n";
    script += fmt::format("exit {}\n", b.exitCode);
    const auto program = bin_ / "nvidia-smi";
    testsupport::writeAll(program, script);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
#endif
  }

  const std::filesystem::path& bin() const { return bin_; }

#ifdef _WIN32
  // Every start of the fake so far: {"args": [...], "showWindowFlag": bool,
  // "showWindow": int, "console": bool}.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(bin_ / "nvidia-smi.runs.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
#endif

 private:
#ifdef _WIN32
  static std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  }
#else
  static std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
#endif

  testsupport::TempDir dir_;
  std::filesystem::path bin_ = dir_.path() / "bin";
  std::string oldPath_;
};

}  // namespace hostingtest
