#pragma once
// The plain pause of the machine's sequences (media steps, head sequences, the run): a wait
// to a deadline that a simulated motion card skips, so the whole machine runs without
// delays on the built-in simulator. It lives with the motion card binding because the
// media, below the head, pause with it too.
#include <chrono>
#include <cstdint>
#include <functional>

// Sleeps the given number of microseconds on the steady clock, to an absolute deadline.
// Returns at once for 0 or less and while the card is simulated (`conf_comizoa_fake()`).
// The wait is a Boost.Thread interruption point: an interrupted thread leaves it with
// boost::thread_interrupted.
void ka_sleep_us(const int64_t& microseconds);

// Replaces the wait itself for the time a test runs (empty: the real wait); the head's clock
// seam installs its sleep here, so head and media pauses are seen by the same test clock.
void ka_sleep_set_sleeper(std::function<void(std::chrono::microseconds)> sleeper);
