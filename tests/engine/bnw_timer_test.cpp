// The engine timer on the shared I/O service, with a period of milliseconds: the seconds each
// tick books, stopping (also in the middle of a tick), restarting, the fixed grid of expiries
// after a stall, failing updates, and bumps beside the engine's own saves and clears.
#include "engine/bnw_timer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "config/settings_db.h"
#include "core/botex.h"
#include "core/io_service.h"
#include "core/paths.h"
#include "records/bnw_counter.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "records/production_state.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"
#include "support/gate.h"
#include "support/held_save.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/threads.h"
#include "support/wait.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPeriod{10};
constexpr int64_t kSecondNs = 1'000'000'000;

// The six period counters' used seconds, yearly to hourly.
std::vector<int64_t> counter_seconds() {
  return {period_counter_yearly.used, period_counter_monthly.used, period_counter_weekly.used,
          period_counter_daily.used,  period_counter_shiftly.used, period_counter_hourly.used};
}

std::vector<int64_t> plus(std::vector<int64_t> v, int64_t n) {
  for (auto& x : v) x += n;
  return v;
}

Json::Value unit(const std::string& name) {
  Json::Value r;
  r["name"] = name;
  r["info"] = Json::Value();
  r["qty"] = 100;
  return r;
}

// What the hook saw: the expiry and the moment of each tick, in order.
struct tick_log {
  std::mutex mutex;
  std::vector<steady::time_point> expiries, seen;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return expiries.size();
  }
  // Records the tick; its number, from 1.
  size_t add(steady::time_point expiry) {
    std::lock_guard<std::mutex> lock(mutex);
    expiries.push_back(expiry);
    seen.push_back(steady::now());
    return expiries.size();
  }
};

class engine_timer : public testing::Test {
 protected:
  void SetUp() override {
    paths_setup();
    db_settings_init();
    db_s_init();
    bnw_timer_set_period(kPeriod);
    auto_probe_clock = 0;
  }
  void TearDown() override {
    bnw_timer_stop();
    release.open();
    stop_io();
    bnw_timer_set_update_hook(nullptr);
    db_s_uninit();
    db_settings_close();
  }

  // The shared I/O service on one thread of the test's, so that a job can stall it.
  void run_io_on_one_thread() {
    if (io_service().stopped()) io_service().restart();
    io_thread = std::thread([] { io_service().run(); });
  }
  void stop_io() {
    if (!io_thread.joinable()) return;
    io_service().stop();
    io_thread.join();
  }

  // Starts the timer and lets it make `ticks` ticks; the hook of the last one stops it, so that
  // exactly that many ticks make their updates. Returns once the chain has ended.
  steady::time_point run_ticks(size_t ticks) {
    const size_t last = log_of_ticks.size() + ticks;
    bnw_timer_set_update_hook([this, last](steady::time_point expiry) {
      if (log_of_ticks.add(expiry) == last) bnw_timer_stop();
    });
    const int canceled = log.count("canceled?");
    const steady::time_point started = steady::now();
    bnw_timer_start();
    EXPECT_TRUE(eventually([&] { return log.count("canceled?") > canceled; }));
    return started;
  }

  test_home home;
  log_capture log;
  tick_log log_of_ticks;
  gate entered, release;  // members, so that a hook left running by a failed check finds them
  std::thread io_thread;
};

TEST_F(engine_timer, EachTickBooksOneSecondToTheOpenRecordsTheCountersAndTheProbeClock) {
  run_io_on_one_thread();
  job_new(unit("j"));
  project_new(unit("p"));
  session_new(unit("s"));
  const int64_t job0 = job_current()->used, project0 = project_current()->used, session0 = session_current()->used;
  const auto counters0 = counter_seconds();

  run_ticks(3);
  EXPECT_EQ(job_current()->used, job0 + 3);
  EXPECT_EQ(project_current()->used, project0 + 3);
  EXPECT_EQ(session_current()->used, session0 + 3);
  EXPECT_EQ(counter_seconds(), plus(counters0, 3));
  EXPECT_EQ(auto_probe_clock.load(), 3 * kSecondNs);
  EXPECT_EQ(log_of_ticks.size(), 3u);
}

TEST_F(engine_timer, WithoutOpenRecordsOnlyTheCountersAndTheClockMove) {
  run_io_on_one_thread();
  const auto counters0 = counter_seconds();
  run_ticks(2);
  EXPECT_FALSE(job_current());
  EXPECT_FALSE(project_current());
  EXPECT_FALSE(session_current());
  EXPECT_EQ(counter_seconds(), plus(counters0, 2));
  EXPECT_EQ(auto_probe_clock.load(), 2 * kSecondNs);
}

TEST_F(engine_timer, StopBeforeAnyStartDoesNothingAndStartStopStartRunsAgain) {
  run_io_on_one_thread();
  bnw_timer_stop();
  bnw_timer_stop();
  EXPECT_FALSE(log.contains("canceled?"));

  run_ticks(2);
  const auto counters = counter_seconds();
  const steady::time_point restarted = run_ticks(4);
  EXPECT_EQ(counter_seconds(), plus(counters, 4));
  EXPECT_EQ(log_of_ticks.size(), 6u);
  EXPECT_EQ(auto_probe_clock.load(), 6 * kSecondNs);
  // The fresh chain's first period runs from its own start.
  EXPECT_GE(log_of_ticks.expiries[2], restarted + kPeriod);
}

// A stop during a tick's updates ends the chain after that tick, and returns only once the
// tick has counted its second: what its caller saves next holds it.
TEST_F(engine_timer, AStopDuringATicksUpdatesWaitsForThatTickAndEndsTheChain) {
  run_io_on_one_thread();
  bnw_timer_set_update_hook([&](steady::time_point expiry) {
    if (log_of_ticks.add(expiry) == 1) {
      entered.open();
      release.wait();
    }
  });
  const auto counters0 = counter_seconds();
  bnw_timer_start();
  ASSERT_TRUE(entered.wait());
  // The tick has armed its successor already; the stop must end that one.
  std::atomic<bool> stopped{false};
  std::atomic<pid_t> stopper_tid{0};
  std::vector<int64_t> counters_at_stop;
  std::thread stopper([&] {
    stopper_tid = this_thread_tid();
    bnw_timer_stop();
    counters_at_stop = counter_seconds();
    stopped = true;
  });
  // Released once the stop has returned or waits.
  EXPECT_TRUE(eventually([&] { return stopped || (stopper_tid != 0 && thread_asleep(stopper_tid)); }));
  release.open();
  stopper.join();
  EXPECT_EQ(counters_at_stop, plus(counters0, 1));
  ASSERT_TRUE(eventually([&] { return log.contains("canceled?"); }));
  EXPECT_EQ(log_of_ticks.size(), 1u);
  EXPECT_EQ(counter_seconds(), plus(counters0, 1));
  EXPECT_EQ(auto_probe_clock.load(), kSecondNs);
  for (const auto& r : log.records())
    if (r.message.find("canceled?") != std::string::npos) EXPECT_EQ(r.severity, 1);  // debug
}

// A run's end saves while the timer still ticks: the session let go, the save's writer lock held
// behind a parcel write that holds the records connection. The ticks count in memory and leave
// the shared pool's one worker free: a short job posted to it runs while the save is held.
TEST_F(engine_timer, TicksDuringASaveLeaveTheSharedPoolFree) {
  run_io_on_one_thread();
  parcel_init_next_id();
  job_new(unit("j"));
  session_new(unit("s"));
  std::atomic<int> ticks{0};
  bnw_timer_set_update_hook([&](steady::time_point) { ++ticks; });
  bnw_timer_start();
  session_stop();

  CParcel live;
  live.set_in_cell("tray$1");
  held_save save;
  EXPECT_TRUE(save.waiting());
  // Ticks that came while the save holds the writer's lock.
  const int before = ticks;
  EXPECT_TRUE(eventually([&] { return ticks >= before + 2; }, std::chrono::seconds(10)));
  gate ran;
  boost::asio::post(io_service(), [&] { ran.open(); });
  EXPECT_TRUE(eventually([&] { return ran.is_open(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(save.saved());

  save.release();
  bnw_timer_stop();
  // Every second counted while the session was let go is the session's, in memory for the
  // next save.
  EXPECT_EQ(session_current()->used, ticks.load());
  production_state_save();
  EXPECT_EQ(session_load(session_current()->rowid)->used, ticks.load());
}

TEST_F(engine_timer, ASecondStartReplacesTheRunningChain) {
  run_io_on_one_thread();
  bnw_timer_set_update_hook([&](steady::time_point expiry) {
    if (log_of_ticks.add(expiry) == 5) bnw_timer_stop();
  });
  bnw_timer_start();
  bnw_timer_start();
  ASSERT_TRUE(eventually([&] { return log.count("canceled?") >= 2; }));  // both chains ended
  ASSERT_EQ(log_of_ticks.size(), 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(log_of_ticks.expiries[i] - log_of_ticks.expiries[i - 1], kPeriod) << i;
  EXPECT_EQ(auto_probe_clock.load(), 5 * kSecondNs);
}

TEST_F(engine_timer, TicksDelayedByABusyServiceKeepTheirGridAndComeBackToBack) {
  run_io_on_one_thread();
  const auto stall = 6 * kPeriod;
  bnw_timer_set_update_hook([&](steady::time_point expiry) {
    if (log_of_ticks.add(expiry) == 8) bnw_timer_stop();
  });
  const steady::time_point before = steady::now();
  bnw_timer_start();
  std::atomic<int64_t> released_ns{0};
  boost::asio::post(io_service(), [&] {
    std::this_thread::sleep_until(before + stall);
    released_ns = steady::now().time_since_epoch().count();
  });
  ASSERT_TRUE(eventually([&] { return log.contains("canceled?"); }));

  ASSERT_EQ(log_of_ticks.size(), 8u);
  EXPECT_GE(log_of_ticks.expiries[0], before + kPeriod);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(log_of_ticks.expiries[i] - log_of_ticks.expiries[0], i * kPeriod) << i;
  // Every tick due during the stall ran only after it, one after another.
  const steady::time_point released{steady::duration(released_ns.load())};
  size_t overdue = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (log_of_ticks.expiries[i] >= released) continue;
    ++overdue;
    EXPECT_GE(log_of_ticks.seen[i], released) << i;
  }
  EXPECT_GE(overdue, 4u);
}

TEST_F(engine_timer, AFailingUpdateIsLoggedAndTheNextTickStillComes) {
  run_io_on_one_thread();
  bnw_timer_set_update_hook([&](steady::time_point expiry) {
    switch (log_of_ticks.add(expiry)) {
      case 1:
        BOTEX_THROW(BE_DEVICE, botex_info_json("socket jammed"));
      case 2:
        throw std::runtime_error("disk full");
      case 3:
        throw 42;
      default:
        bnw_timer_stop();
    }
  });
  const auto counters0 = counter_seconds();
  testing::internal::CaptureStderr();
  bnw_timer_start();
  const bool ended = eventually([&] { return log.contains("canceled?"); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);

  const std::string botex_line =
      "fatal __real_update__ with " + botex_text(botex(BE_DEVICE, botex_info_json("socket jammed"), "x.cpp", 1));
  int fatal_lines = 0;
  for (const auto& r : log.records()) {
    if (r.message.find("fatal __real_update__") == std::string::npos) continue;
    ++fatal_lines;
    EXPECT_EQ(r.severity, 5) << r.message;
  }
  EXPECT_EQ(fatal_lines, 3);
  EXPECT_TRUE(log.contains(as_one_line(botex_line)));
  EXPECT_TRUE(log.contains("fatal __real_update__ with disk full"));
  EXPECT_TRUE(log.contains("fatal __real_update__."));
  EXPECT_NE(err.find("Quiting ...: Unknown exception!"), std::string::npos) << err;
  // The fourth tick came and made its updates; the failing ones made none after the failure.
  EXPECT_EQ(log_of_ticks.size(), 4u);
  EXPECT_EQ(counter_seconds(), plus(counters0, 1));
  EXPECT_EQ(auto_probe_clock.load(), kSecondNs);
}

// The engine thread saves the counters and clears the probe clock while ticks bump them on the
// I/O service's threads: nothing is lost and nothing races.
TEST_F(engine_timer, BumpsBesideTheEnginesSavesAndClearsStayWhole) {
  io_service_start();
  bnw_counters_open();
  const auto counters0 = counter_seconds();
  std::atomic<int> ticks{0};
  bnw_timer_set_period(1ms);
  bnw_timer_set_update_hook([&](steady::time_point) { ++ticks; });
  bnw_timer_start();
  int64_t cleared = 0;
  const bool ticked = eventually([&] {
    bnw_counters_write(bnw_counters_snapshot());
    cleared += auto_probe_clock.exchange(0);
    return ticks >= 40;
  });
  bnw_timer_stop();
  io_service_stop();
  io_service_thread_join();

  EXPECT_TRUE(ticked);
  EXPECT_EQ(cleared + auto_probe_clock.load(), ticks * kSecondNs);
  EXPECT_EQ(counter_seconds(), plus(counters0, ticks));
}

TEST_F(engine_timer, StartsAndStopsFromSeveralThreadsLeaveOneConsistentCount) {
  io_service_start();
  std::atomic<int> ticks{0};
  bnw_timer_set_period(1ms);
  bnw_timer_set_update_hook([&](steady::time_point) { ++ticks; });
  const auto counters0 = counter_seconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 3 == 0)
          bnw_timer_stop();
        else
          bnw_timer_start();
        std::this_thread::sleep_for(200us);
      }
    });
  for (auto& t : threads) t.join();
  bnw_timer_stop();
  io_service_stop();
  io_service_thread_join();

  EXPECT_EQ(auto_probe_clock.load(), ticks * kSecondNs);
  EXPECT_EQ(counter_seconds(), plus(counters0, ticks));
}

}  // namespace
