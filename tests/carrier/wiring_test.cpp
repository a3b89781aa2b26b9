#include "carrier/wiring.h"

#include <gtest/gtest.h>

#include <string>

#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "abcdefghij0123456789ABCDEFGHIJ0123456789";

TEST(CarrierWiring, TheAgentLoopsCallsReachTheCarrier) {
  testsupport::TempDir dir;
  testsupport::FakeLumora fake{{.claimHold = 20ms}};
  testsupport::LogCapture log;
  auto carrier = std::make_shared<carrierState>();
  auto lc = std::make_shared<localControl>();
  lc->config = std::make_shared<configStore>(dir.str("node.config"));
  agentConfig cfg;
  cfg.ServerURL = fake.baseUrl() + "/";
  cfg.Token = fake.token();
  cfg.CarryComicVine = true;
  ASSERT_TRUE(lc->config->save(cfg));
  auto runner = std::make_shared<carrierRunner>(carrierLoopDeps{carrier, nullptr, std::make_shared<carrierFetcher>()},
                                                carrierLoopSettings{.idle = 20ms});

  agentDeps deps;
  int earlierStarts = 0, earlierEnds = 0;
  deps.onStart = [&](liveConfig&, const std::string&) { ++earlierStarts; };
  deps.onEnd = [&] { ++earlierEnds; };
  wireCarrier(deps, carrier, runner, lc);

  // A run starts: the switch comes from its configuration and the relay loop
  // claims from the server.
  liveConfig live;
  live.bind(lc->config);
  deps.onStart(live, dir.str("node.config"));
  EXPECT_EQ(earlierStarts, 1);
  EXPECT_TRUE(carrier->isOn());
  ASSERT_TRUE(fake.waitFor("/api/node/fetch/claim", 1));

  // A good answer: a new key is adopted and saved, the share flag set.
  heartbeatResponse answer;
  answer.ComicVineKey = kKey;
  answer.TakesComicVineKey = true;
  std::string base = fake.baseUrl(), token = fake.token();
  claimFlags flags;
  passContext ctx{base, token, live, flags, {}, 0};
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
  deps.onEnd();
  EXPECT_EQ(earlierEnds, 1);
  std::size_t claims = fake.count("/api/node/fetch/claim");
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(fake.count("/api/node/fetch/claim"), claims + 1);
  live.release();
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

}  // namespace
}  // namespace node
