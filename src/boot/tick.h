#pragma once
// The machine's one-second tick: a timer of its own, apart from the shared I/O service, whose
// expiries lie on a fixed grid counted from the timer's creation at the end of the boot. Each
// tick polls the UPS while UPS monitoring is configured; without it the first tick records that
// the state is not available and the tick ends. A start after a stop, or after the chain has
// ended by itself, ticks again in the same process, on the same grid.
#include <chrono>

#include <boost/system/error_code.hpp>

// Makes the timer when it does not exist yet; its first expiry lies one period after this call.
// The boot calls it as its last step, so the grid counts from program start.
void boot_tick_timer_make();
// Waits on the timer with boot_tick, then adds one thread that runs the tick's context. A chain
// still running meets the new one on the one timer, so one tick per grid point remains. The
// first start of the process ticks at once for every point passed since the timer was made; a
// start after a chain has ended ticks once at the next point, or at once when a point has
// passed since its last tick: the points passed while no chain ran get no ticks of their own.
void boot_tick_start();
// Cancels the timer and ends every chain: no "tick" is logged once it has returned. Waits for
// the tick threads (a poll under way ends within its time-out).
void boot_tick_stop();
// The handler of one expiry.
void boot_tick(const boost::system::error_code& error);

// Test seam: the grid's period (a second unless set); set it before the timer is made.
void boot_tick_set_period(std::chrono::nanoseconds period);
