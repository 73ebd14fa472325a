// The air and electric tape feeders: what a step switches and when, on the card library
// stand-in (pauses in time, every call in its journal) and on the built-in simulator.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "core/blocking_service.h"
#include "core/io_service.h"
#include "media/kio_reelin_ele.h"
#include "media/kio_step_tokens.h"
#include "media_fixture.h"
#include "motion/api_comizoa.h"
#include "motion/ka_sleep.h"
#include "options/options.h"
#include "support/cmm/sim_card.h"
#include "support/expect.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "support/wait.h"

namespace {

using namespace media_test;
using clock_type = std::chrono::steady_clock;

void journal_clear() { card_control_text(R"({"op":"journal_clear"})"); }

template <typename Feeder>
std::shared_ptr<Feeder> feeder(const std::string& tag) {
  return std::make_shared<Feeder>(tag + "/test", tag);
}

class feeders : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    io_service_start();
    blocking_service_start();
  }
  // Jobs still running end before the test's objects and the process go.
  void TearDown() override {
    blocking_service_stop();
    blocking_service_thread_join();
    io_service_stop();
    io_service_thread_join();
  }
  void use_card() {
    ASSERT_TRUE(card_start("{}"));
    journal_clear();
  }
  void use_fake() {
    machine_conf.comizoa_mounted = "fake";
    comizoa_init();
  }
};

TEST(step_tokens, DigitRunsAndSingleCharacters) {
  struct row {
    const char* steps;
    std::vector<std::string> tokens;
  };
  const row rows[] = {
      {"H100L", {"H", "100", "L"}},
      {"H 100, L7", {"H", " ", "100", ",", " ", "L", "7"}},
      {"100H", {"100", "H"}},
      {"H500L2000", {"H", "500", "L", "2000"}},
      {"", {}},
      {"007x", {"007", "x"}},
      {"12a34", {"12", "a", "34"}},
  };
  for (const auto& r : rows) EXPECT_EQ(kio_step_tokens(r.steps), r.tokens) << r.steps;
  EXPECT_TRUE(kio_step_token_is_number("10"));
  EXPECT_FALSE(kio_step_token_is_number("H"));
  EXPECT_FALSE(kio_step_token_is_number(""));
}

TEST_F(feeders, AirStepPullsThenPushesAndStopSwitchesOff) {
  use_card();
  const int ch = conf_reelin1_air_step_o();
  auto air = feeder<CTapeIn_air>("TapeIn1");
  event_log<KIO_SIG> events(*air);

  EXPECT_EQ(air->Step(), 0);
  // The step takes at least the pull and push times: Step did not wait for it.
  for (auto code : events.codes()) EXPECT_NE(code, KS_MOTION_END);
  air->Wait();
  EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
  auto p = card_puts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].channel, ch);
  EXPECT_EQ(p[0].state, 0);
  EXPECT_EQ(p[1].channel, ch);
  EXPECT_EQ(p[1].state, 1);
  EXPECT_GE(p[1].t_us - p[0].t_us, options_get_reelin_air_pull_time() * 1000);
  EXPECT_EQ(air->StepIsOn(), 1);

  air->Stop();
  p = card_puts();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].state, 0);
}

struct sequence_case {
  const char* text;
  std::vector<int> states;  // what is switched, in order
  int64_t least_gap_us;     // between the first and the last switch
};

TEST_F(feeders, ElectricSequences) {
  use_card();
  options_set_reelin_ele_wait_time(0);
  // On this model tape input 1's electric output is channel 13.
  ASSERT_EQ(conf_reelin1_ele_step_o(), 13);
  const sequence_case cases[] = {
      {"H100L", {1, 0}, 100000},
      {"h100l", {1, 0}, 100000},
      {"H 100, L", {1, 0}, 100000},
      {"HL", {1, 0}, 0},
      {"", {}, 0},
  };
  auto ele = feeder<CTapeIn_ele>("TapeIn1");
  event_log<KIO_SIG> events(*ele);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    machine_conf.reelin_steps = c.text;
    journal_clear();
    events.clear();
    EXPECT_EQ(ele->Step(), 0);
    ele->Wait();
    const auto p = card_puts();
    ASSERT_EQ(p.size(), c.states.size());
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].channel, 13);
      EXPECT_EQ(p[i].state, c.states[i]);
    }
    if (!p.empty()) {
      EXPECT_GE(p.back().t_us - p.front().t_us, c.least_gap_us);
    }
    EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
  }
  // The electric Stop leaves the output alone.
  journal_clear();
  EXPECT_EQ(ele->Stop(), 0);
  EXPECT_TRUE(card_puts().empty());
}

TEST_F(feeders, ElectricPauseTooLargeSwitchesNothingAndTheNextStepWorks) {
  use_card();
  options_set_reelin_ele_wait_time(0);
  auto ele = feeder<CTapeIn_ele>("TapeIn1");
  event_log<KIO_SIG> events(*ele);
  log_capture log;
  machine_conf.reelin_steps = "H99999999999L";
  ele->Step();
  ele->Wait();
  EXPECT_TRUE(card_puts().empty());
  EXPECT_TRUE(events.codes().empty());
  bool logged = false;
  for (const auto& r : log.records())
    logged |= r.severity == 4 && r.message.find("H99999999999L") != std::string::npos &&
              r.message.find("stol argument out of range") != std::string::npos;
  EXPECT_TRUE(logged);

  machine_conf.reelin_steps = "H1L";
  ele->Step();
  ele->Wait();
  EXPECT_EQ(card_puts().size(), 2u);
  EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
}

TEST_F(feeders, AnUnknownTagSwitchesNothingButStillRaisesTheEvents) {
  use_fake();
  options_set_reelin_ele_wait_time(0);
  log_capture log;
  auto ele = feeder<CTapeIn_ele>("TapeIn3");
  auto air = feeder<CTapeIn_air>("TapeIn3");
  event_log<KIO_SIG> ele_events(*ele);
  event_log<KIO_SIG> air_events(*air);
  ele->Step();
  ele->Wait();
  air->Step();
  air->Wait();
  EXPECT_EQ(log.count("reelin_ele_fatal"), 2);
  EXPECT_EQ(ele_events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
  EXPECT_EQ(air_events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
  EXPECT_FALSE(ele->StepIsOn());
  EXPECT_EQ(air->StepIsOn(), 0);
}

TEST_F(feeders, ElectricWaitCoversQueuedStepsAndTheWaitTime) {
  use_card();
  options_set_reelin_ele_wait_time(300);
  machine_conf.reelin_steps = "H50L";
  auto ele = feeder<CTapeIn_ele>("TapeIn1");
  ele->Step();
  ele->Step();
  const auto second = clock_type::now();
  ele->Wait();
  EXPECT_GE(clock_type::now() - second, std::chrono::milliseconds(300));
  const auto p = card_puts();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].state, 1);
  EXPECT_EQ(p[1].state, 0);
  EXPECT_EQ(p[2].state, 1);
  EXPECT_EQ(p[3].state, 0);
}

TEST_F(feeders, ElectricWaitOnTheSimulatorDoesNotSleep) {
  use_fake();
  // Ten minutes: a Wait that slept would hang the test.
  options_set_reelin_ele_wait_time(600000);
  machine_conf.reelin_steps = "H60000L";
  auto ele = feeder<CTapeIn_ele>("TapeIn1");
  event_log<KIO_SIG> events(*ele);
  ele->Step();
  ele->Wait();
  EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
}

// Tape inputs 1 and 2 of one kind step one after the other, whichever threads ask.
TEST_F(feeders, StepsOfOneKindNeverInterleave) {
  use_card();
  options_set_reelin_ele_wait_time(0);
  options_set_reelin_air_pull_time(5);
  options_set_reelin_air_push_time(5);
  machine_conf.reelin_steps = "H5L";
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "electric" : "air");
    journal_clear();
    std::shared_ptr<CTapeIn> one, two;
    if (kind == 0) {
      one = feeder<CTapeIn_ele>("TapeIn1");
      two = feeder<CTapeIn_ele>("TapeIn2");
    } else {
      one = feeder<CTapeIn_air>("TapeIn1");
      two = feeder<CTapeIn_air>("TapeIn2");
    }
    // One thread per feeder: a feeder's own Step is called from one thread at a time.
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) (t == 1 ? two : one)->Step();
      });
    for (auto& t : threads) t.join();
    one->Wait();
    two->Wait();
    const auto p = card_puts();
    ASSERT_EQ(p.size(), 40u);
    // Each step is a pair on one channel: the other channel never comes between.
    for (size_t i = 0; i < p.size(); i += 2) {
      EXPECT_EQ(p[i].channel, p[i + 1].channel) << i;
      EXPECT_NE(p[i].state, p[i + 1].state) << i;
    }
  }
}

TEST_F(feeders, AFeederReleasedAfterStepStillRunsItsStep) {
  use_card();
  machine_conf.reelin_steps = "H20L";
  std::weak_ptr<CTapeIn> gone;
  {
    auto ele = feeder<CTapeIn_ele>("TapeIn1");
    ele->Step();
    gone = ele;
  }
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  EXPECT_EQ(card_puts().size(), 2u);
}

TEST_F(feeders, WaitDoesNotWaitForStepsAfterTheServiceStopped) {
  use_fake();
  options_set_reelin_ele_wait_time(0);
  blocking_service_stop();
  auto ele = feeder<CTapeIn_ele>("TapeIn1");
  auto air = feeder<CTapeIn_air>("TapeIn1");
  ele->Step();
  air->Step();
  ele->Wait();
  air->Wait();
  SUCCEED();
}

struct release_case {
  const char* kind;
  std::function<std::shared_ptr<CTapeIn>()> make;
  int (*channel)();
  std::vector<int> states;  // every switch of the feeder's output, the close's own included
};

// The last pick's step is still pausing, and another is queued behind it, when the machine's
// release closes the feeder and resets the card's entry points: the step in flight ends before
// the close returns, the queued one never runs, and nothing switches or calls the card after.
TEST_F(feeders, TheReleaseClosesTheFeederWithAStepInFlightAndOneQueued) {
  options_set_reelin_air_pull_time(10);
  options_set_reelin_air_push_time(10);
  options_set_reelin_ele_wait_time(0);
  machine_conf.reelin_steps = "H10L";
  const release_case cases[] = {
      {"air", [] { return feeder<CTapeIn_air>("TapeIn1"); }, &conf_reelin1_air_step_o, {0, 1, 0}},
      {"electric", [] { return feeder<CTapeIn_ele>("TapeIn1"); }, &conf_reelin1_ele_step_o, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    use_card();
    // The first pause of the first step holds at the gate: that step is in flight.
    gate pause;
    std::atomic<int> pauses{0};
    // Ends before the gate and the count go, whichever way the case leaves.
    struct sleeper_reset {
      ~sleeper_reset() { ka_sleep_set_sleeper(nullptr); }
    } reset;
    ka_sleep_set_sleeper([&](std::chrono::microseconds) {
      if (pauses++ == 0) pause.wait(std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(60))));
    });
    log_capture logs;
    auto tape = c.make();
    tape->Step();
    tape->Step();
    ASSERT_TRUE(eventually([&] { return pauses.load() == 1; }));

    std::atomic<pid_t> releaser{0};
    std::atomic<size_t> switched_at_close{0};
    std::atomic<bool> closed{false};
    auto release = std::async(std::launch::async, [&] {
      releaser = this_thread_tid();
      tape->Close();
      switched_at_close = card_puts().size();
      closed = true;
      comizoa_uninit();
    });
    // The close either waits for the step (asleep) or has already returned.
    EXPECT_TRUE(eventually([&] { return closed.load() || (releaser.load() != 0 && thread_asleep(releaser.load())); }));
    pause.open();
    ASSERT_TRUE(ready_within(release));
    release.get();
    // A late step would run now, on the pool, after the release.
    tape->Wait();

    const auto p = card_puts();
    EXPECT_EQ(p.size(), switched_at_close.load()) << "switched after the close";
    std::vector<int> states;
    for (const auto& put : p) {
      EXPECT_EQ(put.channel, c.channel());
      states.push_back(put.state);
    }
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(logs.count("step failed"), 0);
  }
}

TEST_F(media, WaitWithStepsQueuedOnAPoolNeverStartedFailsUntilThePoolRuns) {
  use_model_conf();
  io_service_start();
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  options_set_reelin_ele_wait_time(0);
  auto ele = feeder<CTapeIn_ele>("TapeIn1");
  auto air = feeder<CTapeIn_air>("TapeIn2");
  // Nothing queued: nothing to wait for.
  EXPECT_NO_THROW(ele->Wait());
  ele->Step();
  air->Step();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "the blocking pool is not running.", [&] { ele->Wait(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "the blocking pool is not running.", [&] { air->Wait(); }));
  // The steps stay queued and run once the pool starts.
  blocking_service_start();
  ele->Wait();
  air->Wait();
  blocking_service_stop();
  blocking_service_thread_join();
  io_service_stop();
  io_service_thread_join();
}

}  // namespace
