#include "carrier/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "common/json.h"
#include "support/config_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using namespace std::chrono_literals;
using clock = carrierState::clock;

const std::string kKey40 = "abcdefghij0123456789ABCDEFGHIJ0123456789";

TEST(CarrierKey, FormHintAndID) {
  struct Case {
    std::string key;
    bool form;
    std::string hint;
  };
  const Case cases[] = {
      {kKey40, true, "6789"},
      {std::string(31, 'a'), false, "aaaa"},
      {std::string(32, 'a'), true, "aaaa"},
      {std::string(64, 'Z'), true, "ZZZZ"},
      {std::string(65, 'Z'), false, "ZZZZ"},
      {std::string(39, 'a') + "-", false, "aaa-"},
      {std::string(39, 'a') + " ", false, "aaa "},
      {std::string(38, 'a') + "\xC3\xA9", false, "aa\xC3\xA9"},
      {"123456789", false, "6789"},
      {"12345678", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carrierKeyForm(c.key), c.form) << c.key;
    EXPECT_EQ(carrierKeyHint(c.key), c.hint) << c.key;
  }
  // SHA-256 of "abc" starts ba7816bf8f01cfea.
  EXPECT_EQ(carrierKeyID("abc"), "ba7816bf8f01");
  EXPECT_EQ(carrierKeyID(""), "");
}

TEST(CarrierStatus, JsonFormsLeaveEmptyOptionalKeysOut) {
  carrierStatus empty;
  EXPECT_EQ(carrierStatusJson(empty),
            R"({"on":false,"has_key":false,"can_share":false,"active":false,"calls_hour":0,"total":0})");
  carrierStatus full{true, true, "6789", true, true, 3, 7, "Batman #1", "2026-12-13T04:00:00Z", "boom"};
  EXPECT_EQ(carrierStatusJson(full),
            R"({"on":true,"has_key":true,"key_hint":"6789","can_share":true,"active":true,"calls_hour":3,"total":7,)"
            R"("last_label":"Batman #1","last_at":"2026-12-13T04:00:00Z","last_error":"boom"})");
}

TEST(CarrierState, CallsAgeOutOfTheHourWhenRead) {
  clock::time_point now = clock::time_point{} + std::chrono::hours(1000);
  carrierState c([&] { return now; });
  c.begin("first");
  c.end(std::nullopt);
  now += 30min;
  c.begin("second");
  c.end(std::string("Comic Vine's reply was cut off"));
  carrierStatus s = c.snapshot();
  EXPECT_EQ(s.callsHour, 2);
  EXPECT_EQ(s.total, 2);
  EXPECT_EQ(s.lastLabel, "second");
  EXPECT_EQ(s.lastError, "Comic Vine's reply was cut off");
  EXPECT_FALSE(s.active);
  // Exactly one hour old still counts; a moment later it does not.
  now += 30min;
  EXPECT_EQ(c.snapshot().callsHour, 2);
  now += 1s;
  EXPECT_EQ(c.snapshot().callsHour, 1);
  now += 1h;
  s = c.snapshot();
  EXPECT_EQ(s.callsHour, 0);
  EXPECT_EQ(s.total, 2);
  // A success clears the last error.
  c.begin("third");
  EXPECT_TRUE(c.snapshot().active);
  c.end(std::nullopt);
  EXPECT_EQ(c.snapshot().lastError, "");
}

TEST(CarrierState, SwitchingOffCallsTheDropFunctionOnlyThen) {
  carrierState c;
  std::atomic<int> dropped{0};
  c.setDrop([&] { ++dropped; });
  c.setOn(true);
  EXPECT_EQ(dropped, 0);
  c.setOn(false);
  EXPECT_EQ(dropped, 1);
  c.setDrop(nullptr);
  c.setOn(false);
  EXPECT_EQ(dropped, 1);
}

TEST(CarrierState, KeyIsTrimmedAndReportedOnlyByHintAndID) {
  carrierState c;
  c.setKey("  \t" + kKey40 + "\n ");
  EXPECT_EQ(c.getKey(), kKey40);
  c.setOn(true);
  carrierReport r = currentCarrierReport(c);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.KeyID, carrierKeyID(kKey40));
  EXPECT_EQ(r.KeyID.size(), 12u);
  std::string doc = carrierStatusJson(c.snapshot());
  EXPECT_EQ(doc.find(kKey40.substr(0, 20)), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("key_hint":"6789")"), std::string::npos) << doc;
}

struct CarrierAdoptKey : ::testing::Test {
  testsupport::TempDir dir;
  std::unique_ptr<configStore> config = std::make_unique<configStore>(dir.str("node.config"));
  carrierState carrier;
  testsupport::LogCapture log;
};

TEST_F(CarrierAdoptKey, SavesAWellFormedNewKeyOwnerOnly) {
  adoptKey(carrier, *config, " " + kKey40 + " ");
  EXPECT_EQ(carrier.getKey(), kKey40);
  EXPECT_EQ(loadAgentConfig(dir.str("node.config")).ComicVineKey, kKey40);
  struct stat st {};
  ASSERT_EQ(::stat(dir.str("node.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(
      log.text().find("local: a Comic Vine key was saved on this computer (sent from the owner's Lumora account)"),
      std::string::npos);
  EXPECT_EQ(log.text().find(kKey40), std::string::npos) << log.text();
}

TEST_F(CarrierAdoptKey, IgnoresEmptySameAndMalformedKeysSilently) {
  carrier.setKey(kKey40);
  for (std::string k : {std::string(""), std::string("   "), kKey40, std::string(31, 'a'), std::string(40, '-')}) {
    adoptKey(carrier, *config, k);
  }
  EXPECT_EQ(carrier.getKey(), kKey40);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(loadAgentConfig(dir.str("node.config")).ComicVineKey, "");
}

TEST_F(CarrierAdoptKey, KeepsTheOldKeyWhenTheSaveFails) {
  // A configuration path below a plain file cannot be written.
  testsupport::TempDir other;
  { std::ofstream(other.str("file")) << "x"; }
  config = std::make_unique<configStore>(other.str("file/node.config"));
  carrier.setKey(std::string(32, 'b'));
  adoptKey(carrier, *config, kKey40);
  EXPECT_EQ(carrier.getKey(), std::string(32, 'b'));
  EXPECT_NE(log.text().find("local: could not save the Comic Vine key Lumora sent: "), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(kKey40), std::string::npos) << log.text();
}

}  // namespace
}  // namespace node
