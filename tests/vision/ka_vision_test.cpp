// The vision object's core: the scenario table, activating and muting, an invalid scenario,
// a listener that fails, and several threads on one object.
#include "vision/ka_vision.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/botex.h"
#include "support/expect.h"

namespace {

// Records every scenario the signal carries for the life of the object.
struct scenario_log {
  scenario_log() {
    // Signals can arrive from several threads at once, so the slot locks before it appends.
    connection = vision_scenario_sig.connect([this](CKaVision::SCENARIO s) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(s);
    });
  }
  std::vector<int> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<int>(seen.begin(), seen.end());
  }
  std::mutex mutex;
  std::vector<CKaVision::SCENARIO> seen;
  // Declared last, so it is destroyed first: the slot is disconnected before the list and mutex it
  // uses are gone.
  boost::signals2::scoped_connection connection;
};

}  // namespace

TEST(KaVision, ScenarioNames) {
  const char* names[] = {"none",       "ng_corner",  "rally_point", "identity", "footprint", "socket_cell",
                         "input_cell", "output_cell", "ref_point",  "bare_nozzle", "cpk_mark"};
  for (int s = 0; s <= 10; ++s) EXPECT_EQ(scenario_name(s), names[s]) << s;
  EXPECT_EQ(CKaVision::footprint, 4);
  // One step outside 0 to 10 on either side gives an empty name, not an error.
  EXPECT_EQ(scenario_name(-1), "");
  EXPECT_EQ(scenario_name(11), "");
}

TEST(KaVision, ActivateAndMuteTellTheListeners) {
  auto owner = std::make_shared<CKaVision>();
  CKaVision& vision = *owner;
  scenario_log log;
  EXPECT_EQ(vision.Activate(4), 0);
  EXPECT_EQ(vision.scenario_text_now(), "footprint");
  EXPECT_EQ(vision.Mute(), 0);
  // Muting binds "none" and then resets.
  EXPECT_EQ(vision.scenario_text_now(), "N/A");
  // Activate sent 4 and Mute sent 0, which is "none".
  EXPECT_EQ(log.all(), (std::vector<int>{4, 0}));
}

TEST(KaVision, InvalidScenarioAndFailingListener) {
  auto owner = std::make_shared<CKaVision>();
  CKaVision& vision = *owner;
  scenario_log log;
  // The nearest values outside the table of 0 to 10.
  for (int bad : {-1, 11}) {
    EXPECT_TRUE(expect_botex(BE_GENERIC, "no such scenario", [&] { vision.Activate(bad); })) << bad;
    // The reset before the scenario has happened; nothing was bound.
    EXPECT_EQ(vision.scenario_text_now(), "N/A");
  }
  EXPECT_TRUE(log.all().empty());

  // An exception from a listener passes through the signal and out of Activate to its caller.
  boost::signals2::scoped_connection failing = vision_scenario_sig.connect(
      [](CKaVision::SCENARIO) { BOTEX_THROW(BE_GENERIC, botex_info_json("listener failed")); });
  EXPECT_TRUE(expect_botex(BE_GENERIC, "listener failed", [&] { vision.Activate(4); }));
  // The lock is free again.
  failing.disconnect();
  // Mute would hang here if the failed Activate had kept the lock.
  EXPECT_EQ(vision.Mute(), 0);
}

TEST(KaVision, ThreadsActivatingAndMutingOneObject) {
  auto owner = std::make_shared<CKaVision>();
  CKaVision& vision = *owner;
  scenario_log log;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Gives 1 to 10 and never 0, "none": thread 3 in round 7 activates 1 + 10 % 10 = 1.
        if (vision.Activate(1 + (t + i) % 10) != 0) ++failures;
        const std::string text = vision.scenario_text_now();
        // Another thread may have activated or muted in between, so the text can be any scenario
        // or "N/A"; only an empty one is wrong.
        if (text.empty()) ++failures;
        if (vision.Mute() != 0) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads, 200 rounds, one signal for Activate and one for Mute: 1600, with none lost or
  // doubled.
  EXPECT_EQ(log.all().size(), 4u * 200u * 2u);
  EXPECT_EQ(vision.scenario_text_now(), "N/A");
}
