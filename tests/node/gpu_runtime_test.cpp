/*
 * Tests two helpers of the node's GPU runtime code. restartArguments rebuilds a command line for a
 * restarted copy, and the test parses that line before and after the rebuild. gpuInstallHookFor
 * builds a hook that must query the driver, through the installer's run dependency, only when some
 * node is a GPU node allowed to serve.
 */
#include "node/gpu_runtime.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "node/options.h"
#include "support/temp_dir.h"

namespace node {
namespace {

// The restarted copy reads the same options as this one, less the pairing.
TEST(RestartArguments, TheNewCopyParsesTheSameOptionsWithoutThePairing) {
  // The lines mix --opt value, --opt=value and single-dash forms, and put the pair, server and
  // token options at the start, middle and end, so dropping them must work in every form shown.
  const std::vector<std::vector<std::string>> lines = {
      {"--pair", "cGFpcg==", "--addr", ":9001"},
      {"--service", "--server=https://l.example", "-token", "t", "--models", "/m"},
      {"-open", "--pair=x", "--version=false", "--config", "/c/node.config"},
      {"--ep", "cuda", "--lib", "/l/libonnxruntime.so", "--service=true", "--token", "t"},
  };
  // Every environment lookup returns empty, so only argv decides the options.
  auto env = [](const char*) { return std::string(); };
  for (const auto& line : lines) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(line, " ")));
    std::vector<std::string> argv{"corvel"};
    argv.insert(argv.end(), line.begin(), line.end());
    ParsedOptions before = parseOptions(argv, env, "/dm", "/dc");
    ASSERT_EQ(before.exitCode, -1) << before.stderrText;

    std::vector<std::string> again{"corvel"};
    for (auto& a : restartArguments(line)) again.push_back(a);
    ParsedOptions after = parseOptions(again, env, "/dm", "/dc");
    ASSERT_EQ(after.exitCode, -1) << after.stderrText;
    // The expected options are the first parse with pair, server and token cleared; every other
    // field, service and open included, must come through the restart line unchanged.
    Options want = before.opts;
    want.pair.clear();
    want.server.clear();
    want.token.clear();
    const Options& got = after.opts;
    EXPECT_EQ(std::tie(got.models, got.lib, got.addr, got.ep, got.config, got.pair, got.server, got.token, got.service,
                       got.open, got.version),
              std::tie(want.models, want.lib, want.addr, want.ep, want.config, want.pair, want.server, want.token,
                       want.service, want.open, want.version));
  }
}

TEST(GpuInstallHook, OnlyAGpuNodeThatMayServeStartsTheInstaller) {
  struct Case {
    std::vector<nodeDirective> nodes;
    bool asksDriver;
  };
  // Builds a node directive with only the device kind and MayServe set.
  auto node = [](std::string kind, bool may) {
    nodeDirective n;
    n.DeviceKind = std::move(kind);
    n.MayServe = may;
    return n;
  };
  // Only the last case has a GPU node that may serve, and that node comes second, so the hook must
  // look past the first node.
  const std::vector<Case> cases = {
      {{}, false},
      {{node("cpu", true)}, false},
      {{node("gpu", false), node("cpu", true)}, false},
      {{node("cpu", true), node("gpu", true)}, true},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    int smi = 0;
    hosting::gpuInstaller::deps d;
    d.modelsDir = dir.path();
    // A driver too old for any GPU build: the installer asks it only when a
    // GPU node may serve, and then starts nothing.
    d.run = [&smi](const std::vector<std::string>&) -> corvel::Result<std::string> {
      ++smi;
      return std::string("CUDA Version: 11.8");
    };
    auto installer = std::make_shared<hosting::gpuInstaller>(std::move(d));
    gpuInstallHookFor(installer)("", c.nodes);
    // smi counts driver queries: one for the GPU case, none otherwise.
    EXPECT_EQ(smi, c.asksDriver ? 1 : 0);
    EXPECT_FALSE(installer->started());
  }
}

}  // namespace
}  // namespace node
