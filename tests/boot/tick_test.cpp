// The one-second tick on a short period against the UPS page of the peers' stand-in: the grid
// with its catch-up, the status following the page, the end without UPS monitoring, the stop,
// two starts, and starts again after a stop or after the chain ended by itself. The tick's
// context lives for the process, as in the program: each test makes its own timer and so needs
// a process of its own (as ctest runs them).
#include "boot/tick.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/ups.h"
#include "peer_sim.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kPage = peersim::ups_monitor_page;
constexpr std::chrono::milliseconds kPeriod{100};

int ticks(const log_capture& log) {
  const auto messages = log.messages();
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.size() >= 4 && m.compare(m.size() - 4, 4, "tick") == 0;
  }));
}

// The UPS page reporting this input voltage, answered after `delay`.
peersim::answer page_of(const std::string& volts, std::chrono::milliseconds delay = {}) {
  peersim::answer a = peersim::ups_page_answer(volts);
  a.delay = delay;
  return a;
}

// Grid points passed by `at` for a timer made at or after `made`.
int points_by(clock_type::time_point made, clock_type::time_point at) {
  if (at < made) return 0;
  return static_cast<int>((at - made) / kPeriod);
}

class tick_page : public testing::Test {
 protected:
  void SetUp() override {
    boot_tick_set_period(kPeriod);
    port = peers.add_peer("ups", "ups");
    machine_conf.ups_enabled = true;
    machine_conf.ups_uri = "127.0.0.1:" + std::to_string(port);
    ups_init();
  }
  void TearDown() override {
    boot_tick_stop();
    ups_uninit();
  }

  // Makes the timer, then starts the tick three periods later.
  void start_late() {
    made_before = clock_type::now();
    boot_tick_timer_make();
    made_after = clock_type::now();
    std::this_thread::sleep_until(made_after + 3 * kPeriod + 10ms);
    boot_tick_start();
  }

  // While the tick runs: never more ticks than grid points passed, and in the end every point
  // passed has had its tick.
  void expect_on_the_grid(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const int seen = ticks(log);
      const auto now = clock_type::now();
      ASSERT_LE(seen, points_by(made_before, now)) << "a tick before its grid point, or one twice";
      std::this_thread::sleep_for(kPeriod / 3);
    }
    const int due = points_by(made_after, clock_type::now());
    EXPECT_TRUE(eventually([&] { return ticks(log) >= due; })) << "a grid point without its tick";
  }

  log_capture log;
  peersim::server peers;
  uint16_t port = 0;
  clock_type::time_point made_before, made_after;
};

TEST_F(tick_page, TicksEachGridPointOnceAndTheStatusFollowsThePage) {
  start_late();
  // The catch-up: the three points passed before the start come at once.
  ASSERT_TRUE(eventually([&] { return ticks(log) >= 3; }));
  expect_on_the_grid(15);
  EXPECT_TRUE(eventually([] { return ups_status() == "#UPS: 230.5"; }));
  // A tick's record comes before its request.
  EXPECT_TRUE(eventually([&] { return peers.log().size() >= 3u; })) << "one request per tick";

  peers.set_default("ups", kPage, peersim::text_answer(200, R"({"workInfo":{"inputVoltage":"199"}})"));
  EXPECT_TRUE(eventually([] { return ups_status() == "#UPS: 199"; }));
  peers.refuse("ups");
  EXPECT_TRUE(eventually([] { return ups_status() == "#UPS: offline"; }));
  const int before = ticks(log);
  EXPECT_TRUE(eventually([&] { return ticks(log) > before + 1; })) << "a refused page does not end the tick";
}

TEST_F(tick_page, TwoStartsStillTickEachGridPointOnce) {
  start_late();
  boot_tick_start();
  expect_on_the_grid(15);
  // A start while a chain runs, after the catch-up.
  boot_tick_start();
  expect_on_the_grid(15);
}

TEST_F(tick_page, NoTickAfterAStopDuringADelayedReply) {
  peersim::answer slow = peersim::text_answer(200, R"({"workInfo":{"inputVoltage":"230"}})");
  slow.delay = 4 * kPeriod;
  peers.set_default("ups", kPage, slow);
  start_late();
  ASSERT_TRUE(eventually([&] {
    const auto seen = peers.log();
    return !seen.empty() && seen.back().done_us < 0;
  })) << "a request held by the page";

  boot_tick_stop();
  const int after_stop = ticks(log);
  std::this_thread::sleep_for(6 * kPeriod);
  EXPECT_EQ(ticks(log), after_stop);
}

TEST(Tick, WithoutUpsMonitoringTicksOnceAndEnds) {
  log_capture log;
  boot_tick_set_period(kPeriod);
  machine_conf.ups_enabled = false;
  boot_tick_timer_make();
  boot_tick_start();
  ASSERT_TRUE(eventually([&] { return ticks(log) == 1; }));
  // The tick is logged before its poll sets the status.
  EXPECT_TRUE(eventually([] { return ups_status() == "#UPS: N/A"; })) << ups_status();
  // The chain has ended by itself: the stop only joins the thread that ran it.
  boot_tick_stop();
  std::this_thread::sleep_for(3 * kPeriod);
  EXPECT_EQ(ticks(log), 1) << "an ended chain ticks no more";

  // A later start begins a chain again, which again ends after its one tick.
  boot_tick_start();
  EXPECT_TRUE(eventually([&] { return ticks(log) == 2; }, std::chrono::seconds(10))) << "no tick after a new start";
  std::this_thread::sleep_for(3 * kPeriod);
  EXPECT_EQ(ticks(log), 2);
  boot_tick_stop();
}

// A re-initialisation stops the tick and starts it again in the same process: each start polls
// the page again, whether the stop found the chain waiting for its next point or inside a poll,
// round after round; the grid's catch-up does not make up for the time it was stopped.
TEST_F(tick_page, EachStartAfterAStopPollsThePageAgain) {
  struct stop_case {
    const char* name;
    bool during_poll;  // the stop comes while the page holds the request
  };
  const stop_case rounds[] = {
      {"stop idle", false}, {"stop during a poll", true}, {"stop idle again", false},
      {"stop during a poll again", true}, {"stop during a poll twice in a row", true},
  };
  peers.set_default("ups", kPage, page_of("230.5"));
  start_late();
  ASSERT_TRUE(eventually([] { return ups_status() == "#UPS: 230.5"; }));
  int volts = 210;
  for (const stop_case& c : rounds) {
    SCOPED_TRACE(c.name);
    if (c.during_poll) {
      peers.set_default("ups", kPage, page_of("230", 4 * kPeriod));
      ASSERT_TRUE(eventually([&] {
        const auto seen = peers.log();
        return !seen.empty() && seen.back().done_us < 0;
      })) << "a request held by the page";
    } else {
      // Between polls: the last request has had its answer.
      ASSERT_TRUE(eventually([&] {
        const auto seen = peers.log();
        return !seen.empty() && seen.back().done_us >= 0;
      }));
    }
    boot_tick_stop();
    const int after_stop = ticks(log);
    std::this_thread::sleep_for(4 * kPeriod);
    ASSERT_EQ(ticks(log), after_stop) << "a tick after the stop";

    // Stopped for more than a period: the start gives one tick at once, not one per point missed.
    const std::string now = std::to_string(++volts);
    peers.set_default("ups", kPage, page_of(now));
    const auto started = clock_type::now();
    boot_tick_start();
    ASSERT_TRUE(eventually([&] { return ups_status() == "#UPS: " + now; }, std::chrono::seconds(10)))
        << "the page is not polled after the start: " << ups_status();
    // The tick at once and then one per grid point passed since the start (the first of them
    // may come right after it): never more, however slowly the test looks.
    ASSERT_TRUE(eventually([&] { return ticks(log) >= after_stop + 3; }, std::chrono::seconds(10)))
        << "the chain does not go on after its first tick";
    const int since_start = ticks(log) - after_stop;
    EXPECT_LE(since_start, 2 + points_by(started, clock_type::now())) << "the stopped time made up at once";
  }
}

}  // namespace
