#pragma once
// The engine timer: the clock of an automatic production run on the shared I/O service. Each
// tick adds a second of use to the open job, project and session, to the six period counters
// and to the auto-probe clock, all in memory. An automatic run starts it once it holds its new
// session and stops it before it lets that session go; the service modes never run it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/signals2/signal.hpp>

namespace boost::system {
class error_code;
}

// Nanoseconds since the last home probe: a second per tick, cleared by whoever probes home.
extern std::atomic<int64_t> auto_probe_clock;
// Whether the automatic run probes home again, and after how many seconds of run time. Atomic:
// the run reads them on the engine thread, the bring-up loads them on its own.
extern std::atomic<bool> auto_probe_enabled;
extern std::atomic<int32_t> auto_probe_effective_time;

// Loads automatic_use_auto_probe into the flag, clears the clock and loads
// automatic_probe_effective_time into the period, in that order.
void auto_probe_init();

// Raised by auto_probe_notify and by the automatic run at each chip it places into an output or
// NG slot. Nothing in the program listens to it; it is there for whoever wants to know when the
// production units or the media start over.
extern boost::signals2::signal<void()> auto_probe_signal;
// Emits auto_probe_signal on the calling thread. The media reset calls it; the machine's
// readiness connects it to the new job, project and session signals, so it then runs under the
// new unit's mutex.
void auto_probe_notify();

// One timer of the chain; defined beside the tick.
struct bnw_timer_t;

// A fresh timer whose first tick comes one period from now. A timer still running is stopped
// first, so one chain ever ticks.
void bnw_timer_start();
// Ends the chain: the pending wait is cancelled and a tick already under way arms no other;
// returns once such a tick has made its updates (a stop from a tick's own hook does not wait
// for that tick). Without a timer it does nothing.
void bnw_timer_stop();
// The wait handler: re-arms on the previous expiry plus the period, then makes the updates.
void bnw_timer_tick(const boost::system::error_code& error, const std::shared_ptr<bnw_timer_t>& timer);

// Seams for tests: the period of the waits armed from now on (a second unless set), and a call
// made first among each tick's updates with that tick's expiry (empty: none).
void bnw_timer_set_period(std::chrono::nanoseconds period);
void bnw_timer_set_update_hook(std::function<void(std::chrono::steady_clock::time_point expiry)> hook);
