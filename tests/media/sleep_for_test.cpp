// The run's pause: real on the real card, none on the simulated one.
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "media/sleep_for.h"
#include "support/test_clock.h"
#include "tube_fixture.h"

using namespace media_test;
using namespace std::chrono_literals;

// Checks both pause functions, first against the steady clock for a short real wait, then with
// lengths that must come back at once. The second test brings in a test_clock that records the
// requested lengths, so huge values can be tried without waiting.
TEST_F(tube, ThePauseSleepsOnTheRealCardOnly) {
  const auto start = std::chrono::steady_clock::now();
  f_sleep_for(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  EXPECT_TRUE(ends([] {
    f_sleep_for(0ns);
    f_sleep_for(-5s);
  }));
  machine_conf.comizoa_mounted = "fake";
  EXPECT_TRUE(ends([] {
    f_sleep_for(10min);
    f_sleep_for(std::chrono::nanoseconds::max());
  }));
}

TEST_F(tube, TheMillisecondPauseWaitsItsWholeLengthOnTheRealCardOnly) {
  const auto start = std::chrono::steady_clock::now();
  f_sleep_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  test_clock clock;
  for (const int64_t none : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) f_sleep_ms(none);
  EXPECT_TRUE(clock.asked().empty());
  // Lengths past the nanosecond range wait until the clock's end rather than wrap around.
  f_sleep_ms(20);
  // This is the first length past the limit: times 1'000'000 it gives 9'223'372'036'855'000'000,
  // above the int64_t maximum of 9'223'372'036'854'775'807, so the request becomes
  // nanoseconds::max().
  f_sleep_ms(9'223'372'036'855);
  f_sleep_ms(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(clock.asked(), (std::vector<std::chrono::nanoseconds>{20ms, std::chrono::nanoseconds::max(),
                                                                   std::chrono::nanoseconds::max()}));
  // Drops the three requests above, so the empty list below speaks for the simulated card alone.
  clock.clear();
  machine_conf.comizoa_mounted = "fake";
  f_sleep_ms(60000);
  f_sleep_ms(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(clock.asked().empty());
}
