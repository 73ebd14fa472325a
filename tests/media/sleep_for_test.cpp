// The run's pause: real on the real card, none on the simulated one.
#include <chrono>

#include <gtest/gtest.h>

#include "media/sleep_for.h"
#include "tube_fixture.h"

using namespace media_test;
using namespace std::chrono_literals;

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
