#pragma once
// The run's pause: a thread waits a steady-clock duration, except on the simulated motion
// card, where nothing real has to settle. The tube input spaces its picks with it, and the
// run's own settle times use it; it sits here, below both, so that both can reach it.
#include <chrono>
#include <cstdint>

#include "core/sleep.h"

// Returns at once when the card is simulated or the duration is not positive; a deadline
// past the clock's end waits until the clock's end. A stop given ends the wait when raised;
// false then, true otherwise.
bool f_sleep_for(std::chrono::nanoseconds duration, const stop_flag* stop = nullptr);

// The same pause in whole milliseconds, for the run's block delay and settle times that the
// options give so. A length past what the clock can hold waits until the clock's end.
void f_sleep_ms(int64_t ms);
