/*
 * Turns microsecond pauses into interruptible sleeps on the program's one clock, which tests can
 * replace.
 */
#include "motion/ka_sleep.h"

#include "config/config.h"
#include "core/sleep.h"

void ka_sleep_set_sleeper(std::function<void(std::chrono::microseconds)> fn) {
  if (!fn) return sleep_clock_install(nullptr);
  sleep_clock_install([fn = std::move(fn)](std::chrono::nanoseconds d) {
    // Truncates: a 1999 ns pause reaches fn as 1 us.
    fn(std::chrono::duration_cast<std::chrono::microseconds>(d));
  });
}

void ka_sleep_us(const int64_t& microseconds) {
  if (microseconds <= 0 || conf_comizoa_fake()) return;
  sleep_interruptible(std::chrono::microseconds(microseconds));
}
