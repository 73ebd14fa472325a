/*
 * Runs posted jobs one after another on a strand and tracks them with two counters, posted and
 * ended. A wait notes the posted count at its start and sleeps until the ended count reaches it or
 * the pool turns out to run nothing.
 */
#include "media/feeder_steps.h"

#include <chrono>

#include <boost/asio/post.hpp>

#include "core/botex.h"

feeder_steps::feeder_steps() : strand_(blocking_strand_make()) {}

void feeder_steps::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++posted_;
  }
  try {
    boost::asio::post(strand_, [this, job = std::move(job)] {
      job();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
      }
      ended_.notify_all();
    });
  } catch (...) {
    // A job the strand did not take will never end, so its count is taken back; otherwise every
    // later wait would miss its target.
    std::lock_guard<std::mutex> lock(mutex_);
    --posted_;
    throw;
  }
}

feeder_steps::pool feeder_steps::wait_until(std::chrono::steady_clock::time_point deadline, bool& ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed at entry: with 5 posted and 3 done it waits for two more, however many are posted
  // meanwhile.
  const uint64_t target = posted_;
  // Polls the pool's state as well: a stopped pool runs nothing that is queued, and one never
  // started has no worker to run it.
  while (done_ < target) {
    if (blocking_service().stopped()) return pool::stopped;
    if (!blocking_service_running()) return pool::never_started;
    if (std::chrono::steady_clock::now() >= deadline) break;
    ended_.wait_for(lock, std::chrono::milliseconds(10));
  }
  ended = done_ >= target;
  return pool::running;
}

void feeder_steps::wait_posted() {
  bool ended = false;
  if (wait_until(std::chrono::steady_clock::time_point::max(), ended) == pool::never_started)
    BOTEX_THROW(BE_GENERIC, botex_info_json("the blocking pool is not running."));
}

bool feeder_steps::wait_posted_for(std::chrono::milliseconds bound) {
  bool ended = false;
  return wait_until(std::chrono::steady_clock::now() + bound, ended) != pool::running || ended;
}
