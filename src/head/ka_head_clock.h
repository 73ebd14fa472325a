#pragma once
// The clocks and the sleep of the head and its nozzles, in one place so that the rules
// measured in minutes (the nozzle's auto delay, the probe's time-out) can be run in
// milliseconds: production uses the real clocks, a test installs its own for the time it
// runs. Owned by the head module; installed before and removed after any head operation runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/function.hpp>

// ka_sleep_us, the pause of head and media sequences, lives with the card binding and follows
// the installed clock's sleep.
#include "motion/ka_sleep.h"

// UTC wall-clock time with microsecond resolution.
using head_utc_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct head_clock_t {
  std::function<head_utc_time()> utc_now;
  // The system clock as a count of 100-ns ticks.
  std::function<uint64_t()> ticks_100ns;
  // Sleeps the calling thread; a point where Boost.Thread interruption is taken.
  std::function<void(std::chrono::microseconds)> sleep;
  // The steady clock, for bounds that must hold also where the sleeps return at once.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

head_utc_time head_utc_now();
uint64_t head_ticks_100ns();
void head_sleep(std::chrono::microseconds duration);
std::chrono::steady_clock::time_point head_steady_now();

// Replaces the clocks (a member left empty keeps the real one); head_clock_reset() goes back
// to the real clocks.
void head_clock_install(head_clock_t clock);
void head_clock_reset();

// The conditions of a bounded wait, evaluated in list order.
using ka_conditions = std::vector<boost::function<bool()>>;

// Polls every 10 ms until every condition yields `expected` or `timeout_ms` has passed on the
// UTC wall clock; a time-out is only logged, the caller judges the conditions itself. Returns at
// once, evaluating nothing, on the simulated card. Every condition is evaluated in every round;
// one that throws ends the wait. The pause is an interruption point.
void f_wait_for_bool(ka_conditions& conditions, int timeout_ms, bool expected);
// The rounds behind f_wait_for_bool, taken also on the simulated card: each round evaluates
// every condition and is an interruption point, followed by the 10 ms pause only when `pause`
// is set; after timeout_ms of the UTC wall clock "f_wait_for_bool() failed." is logged.
void poll_for_bool(ka_conditions& conditions, int timeout_ms, bool expected, bool pause);
