#include "core/sleep.h"

#include <limits>
#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/shared_slot.h"

// Boost's condition variable, so that a sleep on a flag stays an interruption point.
struct stop_flag::waiters {
  boost::mutex mutex;
  boost::condition_variable woken;
  std::vector<std::function<void()>> wakes;
};

stop_flag::stop_flag() : waiters_(std::make_unique<waiters>()) {}
stop_flag::~stop_flag() = default;

void stop_flag::request() {
  std::vector<std::function<void()>> wakes;
  {
    // Under the mutex, so a sleeper between its check and its wait cannot miss the wake.
    boost::lock_guard<boost::mutex> lock(waiters_->mutex);
    raised_.store(true, std::memory_order_release);
    wakes = waiters_->wakes;
  }
  waiters_->woken.notify_all();
  for (const auto& wake : wakes) wake();
}

void stop_flag::on_request(std::function<void()> wake) {
  boost::lock_guard<boost::mutex> lock(waiters_->mutex);
  waiters_->wakes.push_back(std::move(wake));
}

void stop_flag::on_request_notify(std::mutex& mutex, std::condition_variable& changed) {
  on_request([&mutex, &changed] {
    { std::lock_guard<std::mutex> lock(mutex); }
    changed.notify_all();
  });
}

void stop_flag::clear() noexcept { raised_.store(false, std::memory_order_release); }

stop_flag& quit_stop() {
  // Never destroyed: a worker may still check it while the process exits.
  static auto* flag = new stop_flag;
  return *flag;
}

namespace {

using sleeper_fn = std::function<void(std::chrono::nanoseconds)>;

shared_slot<sleeper_fn>& installed() {
  static shared_slot<sleeper_fn> slot;
  return slot;
}

// The pauses a test clock stood in for, in nanoseconds; only grows, so the clock never goes
// back.
std::atomic<int64_t> slept_by_test_clock{0};

void add_slept(std::chrono::nanoseconds d) {
  int64_t seen = slept_by_test_clock.load();
  int64_t next;
  do {
    // Saturates: a pause to the clock's end moves the clock there, no further.
    next = d.count() > std::numeric_limits<int64_t>::max() - seen ? std::numeric_limits<int64_t>::max()
                                                                  : seen + d.count();
  } while (!slept_by_test_clock.compare_exchange_weak(seen, next));
}

boost::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds duration) {
  using clock = boost::chrono::steady_clock;
  const auto now = clock::now();
  const boost::chrono::nanoseconds room = clock::time_point::max() - now;
  if (duration.count() >= room.count()) return clock::time_point::max();
  return now + boost::chrono::nanoseconds(duration.count());
}

}  // namespace

void sleep_clock_install(std::function<void(std::chrono::nanoseconds)> sleeper) {
  installed().set(sleeper ? std::make_shared<sleeper_fn>(std::move(sleeper)) : nullptr);
}

bool sleep_interruptible(std::chrono::nanoseconds duration, const stop_flag* stop) {
  if (stop && stop->requested()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  if (const auto sleeper = installed().get()) {
    // An installed sleep may not wait through Boost.Thread: take the interruption here.
    boost::this_thread::interruption_point();
    (*sleeper)(duration);
    add_slept(duration);
    return !(stop && stop->requested());
  }
  const auto deadline = deadline_after(duration);
  if (!stop) {
    boost::this_thread::sleep_until(deadline);
    return true;
  }
  auto& w = *stop->waiters_;
  boost::unique_lock<boost::mutex> lock(w.mutex);
  while (!stop->requested())
    if (w.woken.wait_until(lock, deadline) == boost::cv_status::timeout) break;
  return !stop->requested();
}

std::chrono::steady_clock::time_point sleep_clock_now() {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const std::chrono::nanoseconds slept(slept_by_test_clock.load());
  const auto room = clock::time_point::max() - now;
  return slept >= room ? clock::time_point::max() : now + std::chrono::duration_cast<clock::duration>(slept);
}
