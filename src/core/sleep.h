#pragma once
// The one pause of the program. Every wait for a duration (media steps, head and device polls,
// the run's settle times, a script's sleep) rests on it, so that a worker's stop request ends
// any of them at once and a test clock stands in for all of them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// A stop request for one worker (a device, a feeder, a correction): whoever stops the worker
// raises it, the worker checks it between steps, and every sleep given it wakes at once.
class stop_flag {
 public:
  stop_flag();
  ~stop_flag();
  stop_flag(const stop_flag&) = delete;
  stop_flag& operator=(const stop_flag&) = delete;

  // Raises the request and wakes every sleep waiting on it.
  void request();
  // Lowers it again, for a worker started anew.
  void clear() noexcept;
  // Calls `wake` at every request from here on, after the sleeps are woken and outside the
  // flag's lock: for a wait on a condition of its own that the request must end too (the
  // wait checks requested() under its own lock). Kept for the flag's life.
  void on_request(std::function<void()> wake);
  // on_request for the waits on `changed` under `mutex` (both outliving the flag's requests):
  // every request wakes all of them, taking `mutex` first, so that a waiter between its look at
  // requested() and its wait cannot miss it.
  void on_request_notify(std::mutex& mutex, std::condition_variable& changed);
  bool requested() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  friend bool sleep_interruptible(std::chrono::nanoseconds, const stop_flag*);
  struct waiters;
  std::atomic<bool> raised_{false};
  std::unique_ptr<waiters> waiters_;
};

// The program's quit: raised once when the quit begins, never lowered. Scripts' sleeps and the
// actions that wait end on it, so that nothing a host or a script started holds the quit up.
stop_flag& quit_stop();

// Sleeps `duration` on the steady clock, or less when `stop` is raised meanwhile; returns false
// when the stop ended it (or was raised before), true otherwise. Returns at once for a duration
// that is not positive; a duration past the clock's end waits until the clock's end. The wait
// is a Boost.Thread interruption point: an interrupted thread leaves it with
// boost::thread_interrupted. While a test clock is installed, its sleep stands in for the wait.
bool sleep_interruptible(std::chrono::nanoseconds duration, const stop_flag* stop = nullptr);

// Replaces the wait itself for the time a test runs (empty: the real wait). The installed sleep
// is called with the whole duration; a stop raised before or during it is still reported.
void sleep_clock_install(std::function<void(std::chrono::nanoseconds)> sleeper);

// The steady clock as the pauses above see it, for the times measured against them (a pick
// spacing, the age of a block): the real clock, moved on by every pause a test clock has
// stood in for, so that the time a test "sleeps" counts as passed.
std::chrono::steady_clock::time_point sleep_clock_now();
