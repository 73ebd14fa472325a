#pragma once
// The plain pause of the machine's sequences (media steps, head sequences, the run): a wait
// to a deadline that a simulated motion card skips, so the whole machine runs without
// delays on the built-in simulator. It lives with the motion card binding because the
// media, below the head, pause with it too.
#include <chrono>
#include <cstdint>
#include <functional>

// Sleeps the given number of microseconds through the program's one pause (core/sleep.h).
// Returns at once for 0 or less and while the card is simulated (`conf_comizoa_fake()`).
// The wait is a Boost.Thread interruption point: an interrupted thread leaves it with
// boost::thread_interrupted.
void ka_sleep_us(const int64_t& microseconds);

// Replaces the wait itself for the time a test runs (empty: the real wait): installs the test
// clock of the program's one pause, so every pause of the machine is seen by the same clock.
void ka_sleep_set_sleeper(std::function<void(std::chrono::microseconds)> sleeper);
