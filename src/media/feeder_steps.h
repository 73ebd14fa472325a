#pragma once
// The steps of one feeder (or of feeders that must never step at once), run on the pool for
// jobs that wait (core/blocking_service.h) through a strand of their own: they run one at a
// time and in the order posted, and hold no lock while they wait on the card, a sleep or a
// peer. A caller that must not overtake a step waits for the steps posted before it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/blocking_service.h"

class feeder_steps {
 public:
  feeder_steps();
  feeder_steps(const feeder_steps&) = delete;
  feeder_steps& operator=(const feeder_steps&) = delete;

  // Queues `job`, which must let nothing escape. The job owns what it captures (keep the
  // feeder alive through it); this object must outlive the job, as the feeder it belongs to
  // does.
  void post(std::function<void()> job);
  // Returns once every step posted before the call has ended. Never waits for queued steps
  // once the pool has stopped: they would not run (nor end) until it starts again. With steps
  // queued on a pool that was never started, raises BE_GENERIC "the blocking pool is not
  // running." rather than wait for ever.
  void wait_posted();
  // The same wait with a bound, for a close: false once `bound` has passed with a step posted
  // before the call still to end; true at once while the pool runs nothing (stopped or never
  // started), since what is queued then stays queued until it runs again.
  bool wait_posted_for(std::chrono::milliseconds bound);

 private:
  enum class pool { running, stopped, never_started };
  // Waits until the steps posted before the call have ended, the deadline has passed or the
  // pool runs nothing; says which pool state ended it (running: ended or past the deadline).
  pool wait_until(std::chrono::steady_clock::time_point deadline, bool& ended);

  blocking_strand strand_;
  std::mutex mutex_;
  std::condition_variable ended_;
  uint64_t posted_ = 0;  // under mutex_
  uint64_t done_ = 0;    // under mutex_; the strand ends steps in the order posted
};

// A feeder's closes, against the steps it posts: a step posted before a close that has not
// started by then does not run, so none switches the feeder once it is closed.
class feeder_closes {
 public:
  // `step`, run only if no close comes between this call and its start. The step must keep
  // the feeder, and so this count, alive.
  std::function<void()> unless_closed(std::function<void()> step) const {
    return [this, at = count_.load(), step = std::move(step)] {
      if (count_.load() == at) step();
    };
  }
  void close() { ++count_; }

 private:
  std::atomic<uint64_t> count_{0};
};
