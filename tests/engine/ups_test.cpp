// The UPS poll against the monitoring page of the peers' stand-in on 127.0.0.1: the status
// line for each shape of page, the failures, the switched-off poll and readers on other threads.
// The status is the process's, as the program keeps it from its start to its end: no test takes
// the line an earlier one left for granted.
#include "engine/ups.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/log_capture.h"

namespace {

const std::string kPage = "/ViewPower/workstatus/reqMonitorData";

class ups : public testing::Test {
 protected:
  void SetUp() override {
    port = peers.add_peer("ups", "ups");
    machine_conf.ups_enabled = true;
    machine_conf.ups_uri = "127.0.0.1:" + std::to_string(port);
    ups_init();
  }
  void TearDown() override { ups_uninit(); }

  log_capture log;
  peersim::server peers;
  uint16_t port = 0;
};

TEST_F(ups, TheStatusIsEmptyBeforeTheFirstPoll) {
  // Empty only in a process that has not polled yet: this test alone in a new one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ups_status().empty() ? 0 : 1), testing::ExitedWithCode(0), "");
  EXPECT_TRUE(ups_poll());
  EXPECT_EQ(ups_status(), "#UPS: 230.5");
  const auto seen = peers.log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, kPage);
}

TEST_F(ups, EachShapeOfPageGivesItsLine) {
  struct {
    int status;
    const char* body;
    const char* line;
  } cases[] = {
      {200, R"({"workInfo":{"inputVoltage":"230.5"}})", "#UPS: 230.5"},
      {200, R"({"workInfo":{"inputVoltage":230.5}})", "#UPS: 230.5"},
      {200, R"({"workInfo":{"inputVoltage":0}})", "#UPS: 0"},
      {200, R"({"workInfo":{}})", "#UPS: NO-INPUTV"},
      {200, R"({})", "#UPS: NO-WORKINFO"},
      {200, "not json", "#UPS: NO-WORKINFO"},
      {200, "[1]", "#UPS: Offline"},
      {200, R"({"workInfo":"x"})", "#UPS: Offline"},
      {200, R"({"workInfo":{"inputVoltage":[1]}})", "#UPS: Offline"},
      {404, R"({"workInfo":{"inputVoltage":"230.5"}})", "#UPS: offline"},
      {500, R"({"workInfo":{"inputVoltage":"231.4"}})", "#UPS: 231.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    peers.set_default("ups", kPage, peersim::text_answer(c.status, c.body));
    EXPECT_TRUE(ups_poll());
    EXPECT_EQ(ups_status(), c.line);
  }
  // The page's text is quoted as the log quotes outside text: the line stays small.
  const std::string volts = "2\r\n" + std::string(900000, '3');
  peers.set_default("ups", kPage, peersim::text_answer(200, R"({"workInfo":{"inputVoltage":")" + volts + R"("}})"));
  EXPECT_TRUE(ups_poll());
  EXPECT_EQ(ups_status(), "#UPS: 2\\r\\n" + std::string(1019, '3') + "... (900003 bytes)");
}

TEST_F(ups, ARefusedOrReleasedPollIsOffline) {
  peers.refuse("ups");
  EXPECT_TRUE(ups_poll());
  EXPECT_EQ(ups_status(), "#UPS: offline");
  EXPECT_TRUE(log.contains("UPS ERROR: code: {7}, {Couldn't connect to server}"));

  peers.accept("ups");
  EXPECT_TRUE(ups_poll());
  EXPECT_EQ(ups_status(), "#UPS: 230.5");

  ups_uninit();
  EXPECT_TRUE(ups_poll());
  EXPECT_EQ(ups_status(), "#UPS: offline");
  EXPECT_TRUE(log.contains("UPS ERROR: curl == 0"));
  EXPECT_EQ(peers.log().size(), 1u);  // the one answered poll: refused connects are not seen

  ups_init();
  EXPECT_TRUE(ups_poll());
  EXPECT_EQ(ups_status(), "#UPS: 230.5");
}

TEST_F(ups, SwitchedOffPollsNothing) {
  machine_conf.ups_enabled = false;
  EXPECT_FALSE(ups_poll());
  EXPECT_EQ(ups_status(), "#UPS: N/A");
  EXPECT_TRUE(peers.log().empty());
}

TEST_F(ups, ReadersOnOtherThreadsSeeWholeLines) {
  // Pages alternate, so the line keeps changing under the readers.
  std::vector<peersim::answer> pages;
  for (int i = 0; i < 100; ++i)
    pages.push_back(peersim::text_answer(200, i % 2 ? R"({"workInfo":{}})" : R"({"workInfo":{"inputVoltage":"230.5"}})"));
  peers.enqueue("ups", kPage, pages);
  // Until the first poll the readers see the line found before it.
  const std::set<std::string> whole{ups_status(), "#UPS: 230.5", "#UPS: NO-INPUTV"};
  std::atomic<bool> polling{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (polling)
        if (whole.count(ups_status()) == 0) ++torn;
    });
  std::vector<std::thread> pollers;
  for (int p = 0; p < 2; ++p)
    pollers.emplace_back([] {
      for (int i = 0; i < 50; ++i) ups_poll();
    });
  for (auto& p : pollers) p.join();
  polling = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(peers.log().size(), 100u);
}

}  // namespace
