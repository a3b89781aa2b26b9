// The tray on a node built in this process: its status line comes from the
// node state, its pause switch is the node's, and Quit takes the same clean
// stop as SIGTERM. The node ends the process, so each case runs in a child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/startup.h"
#include "platform/platform.h"
#include "support/fake_tray.h"
#include "support/temp_dir.h"

namespace node {
namespace {
using namespace std::chrono_literals;

// Polls for up to 30 s; on time-out says what was awaited and ends the child
// with status 5.
template <class F>
void awaitOrFail(const char* what, F cond) {
  for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  if (!cond()) {
    std::fprintf(stderr, "never happened: %s\n", what);
    ::_exit(5);
  }
}

[[noreturn]] void runNodeAndQuitFromItsTray(const testsupport::TempDir& dir) {
  platform::blockStopSignals();
  Options o;
  o.addr = "127.0.0.1:0";
  o.config = dir.str("node.config");
  o.models = dir.str("models");
  // A configuration without a server: the node waits to be paired. Its being
  // there keeps the first-run dashboard from opening.
  testsupport::writeAll(o.config, "{}");
  std::atomic<testsupport::FakeTray*> tray{nullptr};
  nodeSettings settings;
  settings.tray = [&] {
    auto t = std::make_unique<testsupport::FakeTray>();
    tray = t.get();
    return t;
  };
  Node n(o, std::make_shared<configStore>(o.config), settings);
  if (!n.bound()) ::_exit(6);
  std::jthread owner([&] {
    awaitOrFail("the tray", [&] { return tray.load() != nullptr && tray.load()->items().size() == 5; });
    testsupport::FakeTray& t = *tray.load();
    awaitOrFail("the pairing line", [&] { return t.items()[0].title.starts_with("Pairing code: "); });
    std::fprintf(stderr, "tray line: %s\n", t.items()[0].title.c_str());
    t.click(local::kPauseItem);
    awaitOrFail("Resume serving", [&] { return t.items()[local::kPauseItem].title == "Resume serving"; });
    t.click(local::kQuitItem);
    // The stop ends the process well within this.
    std::this_thread::sleep_for(20s);
    std::fprintf(stderr, "still running after Quit\n");
    ::_exit(8);
  });
  n.run();
  ::_exit(7);  // run() never returns
}

TEST(NodeTray, QuitStopsTheNodeLikeSigterm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  EXPECT_EXIT(runNodeAndQuitFromItsTray(dir), ::testing::ExitedWithCode(0),
              "tray line: Pairing code: [A-Z0-9]{6}\n"
              "(.|\n)*Quit received: no new requests or work; waiting up to 5s for work in flight\n"
              "(.|\n)*Lumora Corvel stopped\n$");
}

}  // namespace
}  // namespace node
