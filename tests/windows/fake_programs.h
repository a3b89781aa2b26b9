// The stand-in programs of the desktop tests (fake_program.cpp), copied
// under the names of the programs the code starts into a folder put first on
// PATH, and what each start of them recorded.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "platform/platform.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace testsupport {

// The fake programs, first on PATH, and what they recorded. The fakes'
// behaviour comes from this process's environment, which they inherit.
class fakePrograms {
 public:
  explicit fakePrograms(std::vector<std::string> names) : oldPath_(platform::getenv("PATH")) {
    for (const std::string& name : names) {
      std::filesystem::copy_file(std::filesystem::path(CORVEL_FAKE_PROGRAM), dir_.path() / (name + ".exe"));
    }
    platform::setenv("PATH", corvel::win::narrow(dir_.path().wstring()) + ";" + oldPath_);
    platform::setenv("CORVEL_FAKE_DIR", corvel::win::narrow(dir_.path().wstring()));
    behave("", "", 0, false);
  }
  ~fakePrograms() {
    platform::setenv("PATH", oldPath_);
    behave("", "", 0, false);
  }
  fakePrograms(const fakePrograms&) = delete;
  fakePrograms& operator=(const fakePrograms&) = delete;

  void behave(const std::string& out, const std::string& err, int exit, bool hang) {
    platform::setenv("CORVEL_FAKE_STDOUT", out);
    platform::setenv("CORVEL_FAKE_STDERR", err);
    platform::setenv("CORVEL_FAKE_EXIT", exit == 0 ? "" : std::to_string(exit));
    platform::setenv("CORVEL_FAKE_HANG", hang ? "1" : "");
  }

  // Every start of `name` so far, one record each.
  std::vector<nlohmann::json> runs(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / (name + ".jsonl"), std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Waits for the first start of a program the code does not wait for.
  nlohmann::json firstRun(const std::string& name) const {
    EXPECT_TRUE(eventually([&] { return !runs(name).empty(); })) << name << " was not started";
    auto all = runs(name);
    return all.empty() ? nlohmann::json::object() : all.front();
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string oldPath_;
};

inline std::vector<std::string> argsOf(const nlohmann::json& run) {
  return run.value("args", std::vector<std::string>{});
}

}  // namespace testsupport
