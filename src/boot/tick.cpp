#include "boot/tick.h"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include "core/debug.h"
#include "engine/ups.h"

namespace {

struct tick_service {
  // No work guard: a thread running it returns as soon as no tick is pending.
  boost::asio::io_context context;
  boost::thread_group threads;
  // The timer is not safe to share between threads: every call on it, the stop flag and the
  // last expiry handled are kept under this lock. Never held across a poll.
  std::mutex mutex;
  std::optional<boost::asio::steady_timer> timer;
  std::chrono::nanoseconds period{std::chrono::seconds(1)};
  // Set with the cancel, cleared by a later start; a handler under way reads it before it logs
  // and before it re-arms.
  bool stopped = false;
  // The expiry of the last tick that ran: of two chains woken by one expiry only the first
  // goes on.
  std::optional<boost::asio::steady_timer::time_point> handled;
};

tick_service& tick() {
  static tick_service* service = new tick_service;  // lives to the end of the process
  return *service;
}

// Under the lock.
void make_timer_locked(tick_service& t) {
  if (!t.timer) t.timer.emplace(t.context, t.period);
}

}  // namespace

void boot_tick_set_period(std::chrono::nanoseconds period) {
  tick_service& t = tick();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.period = period;
}

void boot_tick_timer_make() {
  tick_service& t = tick();
  std::lock_guard<std::mutex> lock(t.mutex);
  make_timer_locked(t);
}

void boot_tick_start() {
  tick_service& t = tick();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    make_timer_locked(t);
    t.stopped = false;
    t.timer->async_wait(&boot_tick);
  }
  t.threads.create_thread([&t] { t.context.run(); });
}

void boot_tick_stop() {
  tick_service& t = tick();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.stopped = true;
    if (t.timer) t.timer->cancel();
  }
  // Every chain ends at its next check, so each thread returns once its handler is done.
  t.threads.join_all();
}

void boot_tick(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  tick_service& t = tick();
  boost::asio::steady_timer::time_point expiry;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.stopped) return;
    expiry = t.timer->expiry();
    // Another chain woken by the same expiry has already taken it, or has moved the timer on
    // after this wake-up was queued: the chain that holds the timer goes on, this one ends.
    if (t.handled && expiry <= *t.handled) return;
    if (expiry > boost::asio::steady_timer::clock_type::now()) return;
    t.handled = expiry;
    // Logged under the lock, so that no "tick" follows a stop that has returned.
    BOT_LOG(trace) << "tick";
  }
  if (!ups_poll()) return;
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.stopped) return;
  // On the grid, not from now: a late tick is followed at once by the next. Setting the expiry
  // cancels a wait still pending, whose chain then ends.
  t.timer->expires_at(expiry + t.period);
  t.timer->async_wait(&boot_tick);
}
