#pragma once
// A counting semaphore that waits by spinning: no owner, no time-out, no order among waiters.
// The production run and the model variant's device corrections hand the head to each other
// through one of these (the run module owns that one); a post never blocks and never wakes
// anyone, a spinning waiter sees the new count at its next look.
#include <atomic>
#include <cstdint>

class stop_flag;

class spin_token {
 public:
  explicit spin_token(int32_t initial = 1) noexcept : count_(initial) {}
  spin_token(const spin_token&) = delete;
  spin_token& operator=(const spin_token&) = delete;

  // Takes one count, spinning with a growing back-off (pauses, then yields, then 1 ms sleeps)
  // while the count is 0; never gives up.
  void wait() noexcept;
  // The same, but gives up once `stop` is raised (checked at every look, so within about a
  // millisecond): true with a count taken, false when stopped, with nothing taken. A stop
  // already raised returns false at once, even when a count is free.
  bool wait(const stop_flag& stop) noexcept;
  // Takes one count when there is one; never waits.
  bool try_wait() noexcept;
  // Gives one count back.
  void post() noexcept { count_.fetch_add(1, std::memory_order_release); }
  // The count at this instant, for checks and logs.
  int32_t count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  // Both waits: takes one count, giving up when stop (if any) is raised.
  bool wait_unless(const stop_flag* stop) noexcept;

  std::atomic<int32_t> count_;
};
