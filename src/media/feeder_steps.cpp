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
    std::lock_guard<std::mutex> lock(mutex_);
    --posted_;
    throw;
  }
}

void feeder_steps::wait_posted() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = posted_;
  // Polls the pool's state as well: a stopped pool runs nothing that is queued, and one never
  // started has no worker to run it.
  while (done_ < target) {
    if (blocking_service().stopped()) return;
    if (!blocking_service_running())
      BOTEX_THROW(BE_GENERIC, botex_info_json("the blocking pool is not running."));
    ended_.wait_for(lock, std::chrono::milliseconds(10));
  }
}
