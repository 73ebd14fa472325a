// The one pause: a stop ends it at once, a test clock stands in for it, and it stays a
// Boost.Thread interruption point.
#include "core/sleep.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "support/expect.h"

using namespace std::chrono_literals;

namespace {

struct clock_reset {
  ~clock_reset() { sleep_clock_install(nullptr); }
};

TEST(Sleep, AStopEndsTheSleepAtOnceAndIsReported) {
  stop_flag stop;
  auto slept = std::async(std::launch::async, [&] { return sleep_interruptible(10min, &stop); });
  // However late the request comes against the sleeper's start, it is never missed.
  std::this_thread::sleep_for(5ms);
  stop.request();
  ASSERT_EQ(slept.wait_for(60s), std::future_status::ready) << "the stop did not end the sleep";
  EXPECT_FALSE(slept.get());

  // Raised before: no wait at all; cleared: sleeps again to the end.
  EXPECT_FALSE(sleep_interruptible(10min, &stop));
  stop.clear();
  EXPECT_TRUE(sleep_interruptible(1ms, &stop));
}

TEST(Sleep, DurationsAtTheEdges) {
  stop_flag stop;
  EXPECT_TRUE(sleep_interruptible(0ns));
  EXPECT_TRUE(sleep_interruptible(-5s, &stop));
  // The clock's end is no overflow: a stop still ends it.
  auto slept = std::async(std::launch::async, [&] { return sleep_interruptible(std::chrono::nanoseconds::max(), &stop); });
  stop.request();
  ASSERT_EQ(slept.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

TEST(Sleep, ATestClockStandsInAndStillSeesTheStop) {
  clock_reset reset;
  std::vector<std::chrono::nanoseconds> asked;
  stop_flag stop;
  sleep_clock_install([&](std::chrono::nanoseconds d) {
    asked.push_back(d);
    if (d == 3s) stop.request();
  });
  EXPECT_TRUE(sleep_interruptible(10min));
  EXPECT_FALSE(sleep_interruptible(3s, &stop));
  EXPECT_EQ(asked, (std::vector<std::chrono::nanoseconds>{10min, 3s}));
  sleep_clock_install(nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_interruptible(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Sleep, IsAnInterruptionPointWithAndWithoutAStop) {
  for (bool with_stop : {false, true}) {
    stop_flag stop;
    std::atomic<bool> interrupted{false};
    boost::thread t([&] {
      try {
        sleep_interruptible(10min, with_stop ? &stop : nullptr);
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
      }
    });
    t.interrupt();
    ASSERT_TRUE(t.try_join_for(boost::chrono::seconds(60))) << "with_stop " << with_stop;
    EXPECT_TRUE(interrupted) << "with_stop " << with_stop;
  }
}

TEST(Sleep, TheClockOfThePausesCountsWhatATestClockStoodInFor) {
  clock_reset reset;
  const auto before = sleep_clock_now();
  EXPECT_GE(before, std::chrono::steady_clock::now() - 1s);
  sleep_clock_install([](std::chrono::nanoseconds) {});
  sleep_interruptible(2h);
  EXPECT_GE(sleep_clock_now() - before, 2h);
  // A pause to the clock's end takes it there and no further; it never goes back.
  sleep_interruptible(std::chrono::nanoseconds::max());
  EXPECT_EQ(sleep_clock_now(), std::chrono::steady_clock::time_point::max());
  sleep_interruptible(1s);
  EXPECT_EQ(sleep_clock_now(), std::chrono::steady_clock::time_point::max());
}

TEST(Sleep, OneFlagWakesManySleepersOnSeveralThreads) {
  stop_flag stop;
  std::vector<std::future<bool>> sleepers;
  for (int i = 0; i < 8; ++i)
    sleepers.push_back(std::async(std::launch::async, [&] { return sleep_interruptible(10min, &stop); }));
  stop.request();
  for (auto& s : sleepers) {
    ASSERT_EQ(s.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(s.get());
  }
}

}  // namespace
