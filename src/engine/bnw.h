#pragma once
// The run engine's shared questions about the machine as it is assembled: what the media
// serve as in the current media mode; the engine's lock, which the engine thread holds for
// the whole of a mode body; and the engine's state, which the busy query reads: a run is
// claimed, started and ended as one sequence of state changes, so that two starters can never
// both pass, and what must not overlap a run (a reset, a reload) holds a claim of its own.
#include <atomic>
#include <chrono>
#include <mutex>

// True when a main tray exists and the media mode takes neither its input nor its output
// from a tray: the tray then serves only as the NG sink.
bool is_tray_as_trash();

// The nozzles of the machine that hold a chip.
int f_count_used_nozzles();

// The run engine's one lock. The held flag is set right after the lock is taken and cleared
// right before it is given back, so that the busy query reads it without waiting; clearing it
// after the unlock could wipe the flag the next holder has just set.
class bnw_engine_lock_t {
 public:
  void lock() {
    mutex_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> held_{false};
};

bnw_engine_lock_t& bnw_engine_lock();

// Idle: nothing runs and nothing is claimed. Starting: a starter won the claim and is handing
// its body to the engine thread. Running: the engine thread holds the lock. Claimed: an
// operation that must not overlap a run holds the engine without running a body.
enum class bnw_engine_state_e : int { idle = 0, starting = 1, running = 2, claimed = 3 };
bnw_engine_state_e bnw_engine_state();

// True from a start's claim until the engine thread has given the lock back, and while a
// claim is held: whenever the state is not Idle.
bool qubel_busy_p();
// Busy as the caller sees it: held by a run or by another thread's claim, not by a claim of the
// calling thread (an action route's own, say), so a report made under a claim does not call
// the machine busy for its own sake.
bool bnw_engine_held_elsewhere();

// The refusal of a task that cannot have the machine (its claim owns nothing): BE_GENERIC
// "Machine is busy.", thrown (and logged) at the given site.
[[noreturn]] void bnw_engine_busy(const char* file, int line);
#define BNW_ENGINE_BUSY() ::bnw_engine_busy(__FILE__, __LINE__)

// The engine held without a run, for as long as the object lives: the one way to hold the
// machine for a task that moves or switches it. Made without a wait it never waits: when the
// engine is not Idle the object owns nothing (false). Made with one (the machine's own tasks:
// the bring-up and the probe) it waits up to that long for a claim another task holds to be
// given back, so that an action or an operator's task that holds the machine a moment does not
// refuse them; a run refuses it at once, as before. The program's quit (quit_stop) ends that
// wait, and from the quit on such a claim owns nothing: the machine's release comes next.
// On a thread that already owns a claim it nests (and owns) at once; the last one given back
// makes the engine Idle again.
//
// Lock order: a task that needs both the claim and the machine's lifecycle lock (boot) takes
// the claim first, so that no holder of the lifecycle lock ever waits for a claim and a wait
// for a claim never holds up the machine's release.
//
// A claim made `yielding_to_start` as the thread's only claim is taken over by a start on the
// same thread: the run then holds the engine, with no moment in which the engine is free, and
// the claim owns nothing from there on. A route that may start a run holds such a claim; any
// other claim refuses a start, so a start script cannot start a run on a machine half built.
namespace bnw_engine_detail {
bool begin_start();
}  // namespace bnw_engine_detail

class bnw_engine_claim {
 public:
  enum class kind { task, yielding_to_start };
  explicit bnw_engine_claim(kind k = kind::task);
  bnw_engine_claim(kind k, std::chrono::milliseconds wait);
  ~bnw_engine_claim();
  bnw_engine_claim(const bnw_engine_claim&) = delete;
  bnw_engine_claim& operator=(const bnw_engine_claim&) = delete;
  explicit operator bool() const { return owned_; }

 private:
  friend bool bnw_engine_detail::begin_start();
  bool owned_ = false;
};

// How long the machine's own tasks wait for a claim that another task holds: longer than any
// single action that moves the machine takes, within the quit's bound on the machine's tasks
// (which ends the wait at once all the same).
constexpr std::chrono::milliseconds bnw_engine_own_task_wait{20'000};

// Waits until the engine's state is other than `seen`; at once when it already is, or when
// `seen` is Idle (a waiter for the machine has nothing to wait for then). The release waits so
// between its attempts to claim, for a run to end or a claim to be given back.
void bnw_engine_wait_change(bnw_engine_state_e seen);

// The state changes of the engine itself (bnw_start, the engine thread); nobody else calls
// them.
namespace bnw_engine_detail {
// Idle -> Starting, or Claimed -> Starting when this thread's only claim yields to a start;
// false otherwise.
bool begin_start();
// Starting -> Idle, when a launch failed; nothing when the state moved on meanwhile.
void cancel_start();
// On the engine thread, once it holds the lock: waits while a claim is held, then Running.
void enter_running();
// On the engine thread, once it has given the lock back: Idle.
void leave_running();
}  // namespace bnw_engine_detail
