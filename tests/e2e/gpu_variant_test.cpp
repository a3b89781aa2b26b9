// The server selects a GPU runtime variant: the node saves it and restarts
// itself in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/node_harness.h"
#include "node/config.h"
#include "platform/restart.h"
#include "support/config_file.h"
#include "support/fake_lumora.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;

TEST(GpuVariant, TheServersChoiceIsSavedAndTheNodeRestartsInPlace) {
  FakeLumora fake;
  fake.setToken("T1");
  fake.setDefault("/api/node/heartbeat",
                  FakeAnswer::json(R"({"machine_id":"m","nodes":[],"preferred_variant":"cuda13"})"));
  e2e::Node n;
  n.start({"--server", fake.baseUrl(), "--token", "T1"});
  const pid_t first = n.proc->pid();

  // The first copy ends by itself once the new one is started.
  auto status = n.proc->wait(60s);
  ASSERT_TRUE(status.has_value()) << n.proc->err();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(n.proc->err().find("gpu: Lumora selected the cuda13 runtime \xE2\x80\x94 saving + restarting to switch"),
            std::string::npos)
      << n.proc->err();

  std::optional<pid_t> second = e2e::waitForNode(n.cfgPath(), first);
  ASSERT_TRUE(second.has_value());
  e2e::Reaper reaper{*second};

  // The same port answers, from the new copy, which is told the same variant
  // again and stays.
  ASSERT_TRUE(testsupport::waitForListener(n.port, 30s));
  // The first copy sent one heartbeat; the new one sends its own at once.
  EXPECT_TRUE(fake.waitFor("/api/node/heartbeat", 2)) << n.proc->err();
  n.waitConn("standby");  // the answer has been applied
  EXPECT_EQ(::kill(*second, 0), 0) << "the restarted copy ended";
  EXPECT_FALSE(e2e::findNode(n.cfgPath(), *second).has_value()) << "a third copy";

  // Its arguments lack the pairing, its environment holds the marker once.
  std::vector<std::string> args = e2e::procList(*second, "cmdline");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"--service", "--addr", n.addr(), "--config", n.cfgPath()}));
  int markers = 0;
  for (const std::string& e : e2e::procList(*second, "environ")) {
    if (e.starts_with("OCR_NODE_NO_OPEN=")) {
      ++markers;
      EXPECT_EQ(e, "OCR_NODE_NO_OPEN=1");
    }
  }
  EXPECT_EQ(markers, 1);

  // The file keeps the pairing and gains the variant.
  node::agentConfig cfg = testsupport::loadAgentConfig(n.cfgPath());
  EXPECT_EQ(cfg.PreferredVariant, "cuda13");
  EXPECT_EQ(cfg.Token, "T1");
  EXPECT_EQ(cfg.ServerURL, fake.baseUrl());
}

}  // namespace
