#pragma once
// What opens and closes one automatic run around its production cycle: nine hook pairs, each
// an enter action run when the pair is built and a leave action run when the run body's scope
// is left, in reverse order, while the exception that ends every run travels out. Together they
// open and close the media's run brackets and the engine timer, the session with its journal
// rows, the hold on the hand-over token, the run word's last value, the WebSocket start and stop
// messages, the run stamps with the warm-up validation, the fixed camera's light, the 3-D
// checker handle and the air of nozzles still holding chips. Engine thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/signals2/signal.hpp>

struct vision_job;

// Stores its leave action, then runs its enter action; destroying it runs the leave action.
// An enter action that raises leaves its own pair unbuilt, so its leave action never runs. A
// leave action never lets an error out: it is logged at error level with the pair's name.
class hook_pair {
 public:
  hook_pair(const char* name, const std::function<void()>& enter, std::function<void()> leave);
  ~hook_pair();
  hook_pair(const hook_pair&) = delete;
  hook_pair& operator=(const hook_pair&) = delete;

 private:
  const char* name_;
  std::function<void()> leave_;
};

// Runs one step of a leave action: an error is logged at error level with the action's name
// and its text, and the action goes on with its next step.
void brave_leave_step(const char* action, const std::function<void()>& step) noexcept;

// The run's bracket signals; the boot connects a handler that does nothing to each.
extern boost::signals2::signal<void()> brave_begin_signal;
extern boost::signals2::signal<void()> brave_end_signal;

// The fixed camera's footprint jobs of the chips carried now, by nozzle index (the input road
// fills it, the socket placing waits for them); each session start empties it.
extern std::map<int, std::shared_ptr<vision_job>> footprint_jobs;
// The name the vision side gives the same map.
inline std::map<int, std::shared_ptr<vision_job>>& brave_vision_jobs() { return footprint_jobs; }

// Pair 1: the media's Begin (devices, sinks, sources), the head's, the devices readied, the
// begin signal; and the reverse with End.
void brave_hooks_enter();
void brave_hooks_leave() noexcept;
// Pair 2: what the previous run left that is not under way dropped, the NG window, the period
// counters and a new session named after the UTC start, the job's first start stamp, the
// "session_start" row, the engine timer; the engine timer stopped, the "session_stop" row and
// everything the run counted written back.
void brave_session_start();
// What belongs to the previous run and is not still under way: every live parcel but those of
// the chips on the nozzles and in the sockets (the running state's holders), written first;
// the idle-nozzle vacuum test's clock; errors it deferred and never raised.
void brave_forget_last_run();
void brave_session_stop() noexcept;
// Pair 3: the run takes the hand-over token (waiting, without time-out, while a device
// correction holds it) and posts it back.
void brave_token_take();
void brave_token_give() noexcept;
// Pair 4's leave: the run word as it is at the end under the running key "LAST_BNW_SIGN".
void brave_store_last_sign();
// Pair 5: {"action":"brave_start"} and {"action":"brave_stop"} to the registered publisher.
void brave_announce_start();
void brave_announce_stop();
// Pair 6: "bnw_last_start" stamped, and the nozzles validated when the machine stood idle
// longer than automatic_warm_up since the last run's end; "bnw_last_stop" stamped.
void brave_stamp_start();
void brave_stamp_stop();
// Pair 7's leave: the fixed camera's light off; nothing on a machine without one.
void brave_fixed_light_off();
// Pair 9's leave: with automatic_release_nozzles_at_exception on, the air of every nozzle
// holding a chip switched off; the chip records stay.
void brave_release_nozzles() noexcept;
