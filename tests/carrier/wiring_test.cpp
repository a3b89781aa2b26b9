#include "carrier/wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/config_file.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using namespace std::chrono_literals;

const std::string kKey = "abcdefghij0123456789ABCDEFGHIJ0123456789";

TEST(CarrierWiring, TheAgentLoopsCallsReachTheCarrier) {
  testsupport::TempDir dir;
  testsupport::FakeLumora fake{{.claimHold = 20ms}};
  testsupport::LogCapture log;
  auto carrier = std::make_shared<carrierState>();
  auto config = std::make_shared<configStore>(dir.str("node.config"));
  agentConfig cfg;
  cfg.ServerURL = fake.baseUrl() + "/";
  cfg.Token = fake.token();
  cfg.CarryComicVine = true;
  ASSERT_TRUE(config->save(cfg));
  auto runner = std::make_shared<carrierRunner>(carrierLoopDeps{carrier, nullptr, std::make_shared<carrierFetcher>()},
                                                carrierLoopSettings{.idle = 20ms});

  agentDeps deps;
  deps.config = config;
  // A part registered before the carrier: it starts first and ends last.
  std::vector<std::string> order;
  deps.run.onStart("earlier", [&](const pairedServer&) { order.push_back("earlier start"); });
  deps.run.onEnd("earlier", [&] { order.push_back("earlier end"); });
  wireCarrier(deps, carrier, runner);
  deps.run.onStart("later", [&](const pairedServer&) {
    order.push_back("later start, carrier on: " + std::to_string(carrier->isOn()));
  });
  deps.run.onEnd("later",
                 [&] { order.push_back("later end, server held: " + std::to_string(carrier->server().has_value())); });

  // A run starts: the switch comes from its configuration and the relay loop
  // claims from the server; the run's paired server is held for sharing.
  const pairedServer server = pairedServerOf(cfg);
  EXPECT_EQ(server.base, fake.baseUrl());
  config->beginRun();
  deps.run.started(server);
  EXPECT_EQ(order, (std::vector<std::string>{"earlier start", "later start, carrier on: 1"}));
  EXPECT_TRUE(carrier->isOn());
  EXPECT_EQ(carrier->server(), server);
  ASSERT_TRUE(fake.waitFor("/api/node/fetch/claim", 1));

  // A good answer: a new key is adopted and saved, the share flag set.
  heartbeatResponse answer;
  answer.ComicVineKey = kKey;
  answer.TakesComicVineKey = true;
  claimFlags flags;
  passContext ctx{server, *config, flags, {}, 0};
  deps.steps.at(answerStep::comicVineKey)(answer, ctx);
  deps.steps.at(answerStep::canShare)(answer, ctx);
  EXPECT_EQ(carrier->getKey(), kKey);
  EXPECT_EQ(loadAgentConfig(dir.str("node.config")).ComicVineKey, kKey);
  EXPECT_TRUE(carrier->snapshot().canShare);
  // An answer without a key keeps the one saved here.
  answer.ComicVineKey = "";
  deps.steps.at(answerStep::comicVineKey)(answer, ctx);
  EXPECT_EQ(carrier->getKey(), kKey);

  carrierReport r = deps.sources.carrier();
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.KeyID, carrierKeyID(kKey));

  // The run ends: the loop stops (a claim in flight is given up) and
  // claims no more. A claim sent just before the stop may still reach the
  // server's handler after it (on a busy machine), so one more is allowed; a
  // loop still running claims every 20 ms.
  order.clear();
  deps.run.ended();
  EXPECT_EQ(order, (std::vector<std::string>{"later end, server held: 1", "earlier end"}));
  EXPECT_FALSE(carrier->server().has_value());
  std::size_t claims = fake.count("/api/node/fetch/claim");
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(fake.count("/api/node/fetch/claim"), claims + 1);
  config->endRun();
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

}  // namespace
}  // namespace node
