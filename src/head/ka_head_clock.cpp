/*
 * Serves the time and pause calls of the head code from one replaceable set of clocks. Each time
 * query looks at the installed set on every call and falls back to the system or steady clock when
 * its member is empty, while pauses go through the sleeper registered with ka_sleep_set_sleeper.
 * The polling wait is built on the same calls, so installing a clock changes its deadline and its
 * pauses together.
 */
#include "head/ka_head_clock.h"

#include <boost/thread/thread.hpp>

#include "config/config.h"
#include "core/locale.h"
#include "core/debug.h"
#include "core/sleep.h"

namespace {

head_utc_time real_utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

uint64_t real_ticks_100ns() {
  using ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

head_clock_t& installed() {
  // Built on first use with empty members, so the real clocks apply until something is installed.
  static head_clock_t clock;
  return clock;
}

}  // namespace

head_utc_time head_utc_now() { return installed().utc_now ? installed().utc_now() : real_utc_now(); }

uint64_t head_ticks_100ns() { return installed().ticks_100ns ? installed().ticks_100ns() : real_ticks_100ns(); }

// The program's one pause, which the installed clock's sleep replaces (see head_clock_install).
void head_sleep(std::chrono::microseconds duration) { sleep_interruptible(duration); }

std::chrono::steady_clock::time_point head_steady_now() {
  return installed().steady_now ? installed().steady_now() : std::chrono::steady_clock::now();
}

void head_clock_install(head_clock_t clock) {
  installed() = std::move(clock);
  // Reads the sleeper from the stored clock, because the parameter has been moved from by now.
  ka_sleep_set_sleeper(installed().sleep);
}

void head_clock_reset() {
  installed() = head_clock_t{};
  ka_sleep_set_sleeper(nullptr);
}

void f_wait_for_bool(ka_conditions& conditions, int timeout_ms, bool expected) {
  if (conf_comizoa_fake()) return;
  poll_for_bool(conditions, timeout_ms, expected, true);
}

void poll_for_bool(ka_conditions& conditions, int timeout_ms, bool expected, bool pause) {
  const head_utc_time start = head_utc_now();
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  do {
    // An empty list has nothing to wait for and returns without the time-out message.
    if (conditions.empty()) return;
    bool all = true;
    // No short cut: conditions with side effects run in every round.
    for (auto& condition : conditions)
      if (condition() != expected) all = false;
    if (all) return;
    // An installed clock may not sleep through Boost.Thread, so ask for the interruption here too.
    boost::this_thread::interruption_point();
    // The deadline is tested after this, so even a timeout of 0 gets one full round.
    if (pause) head_sleep(std::chrono::milliseconds(10));
  } while (head_utc_now() - start < timeout);
  BOT_LOG(error) << translate("f_wait_for_bool() failed.");
}

