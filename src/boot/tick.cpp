#include "boot/tick.h"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/debug.h"
#include "engine/ups.h"

namespace {

struct tick_service {
  // No work guard: a thread running it returns as soon as no tick is pending. It is then
  // stopped, and a later start restarts it.
  boost::asio::io_context context;
  // Held by a start and a stop for their length, so that one never joins or restarts under
  // the other; the handlers never take it, so the threads are joined under it.
  std::mutex runs;
  // Under `runs`.
  std::vector<std::thread> threads;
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

// Under `runs`: waits for the threads, each of which has returned from the context or is
// returning (no chain is left to run).
void join_threads(tick_service& t) {
  for (std::thread& thread : t.threads) thread.join();
  t.threads.clear();
}

// Under the lock. A chain that ended (at a stop, or by itself) leaves the timer on the last
// expiry handled, which a new chain would take as taken and end at once. It moves on to the
// next grid point, or to the last one passed when later ones have passed too: a tick owes no
// ticks for the time it did not run. A chain in its poll re-arms the timer from its own
// expiry, which makes the same point or ends the new wait.
void move_past_handled_locked(tick_service& t) {
  if (!t.handled || t.timer->expiry() > *t.handled) return;
  const auto now = boost::asio::steady_timer::clock_type::now();
  auto next = *t.handled + t.period;
  if (next < now) next = *t.handled + ((now - *t.handled) / t.period) * t.period;
  t.timer->expires_at(next);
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
  std::lock_guard<std::mutex> run_lock(t.runs);
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    make_timer_locked(t);
    t.stopped = false;
    move_past_handled_locked(t);
    t.timer->async_wait(&boot_tick);
  }
  // Run out before this wait was added: every chain had ended (at a stop, or by itself without
  // UPS monitoring) and its threads are leaving. The context runs the new wait only once
  // restarted. Checked after the wait, which keeps the context from running out meanwhile.
  if (t.context.stopped()) {
    join_threads(t);
    t.context.restart();
  }
  t.threads.emplace_back([&t] { t.context.run(); });
}

void boot_tick_stop() {
  tick_service& t = tick();
  std::lock_guard<std::mutex> run_lock(t.runs);
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.stopped = true;
    if (t.timer) t.timer->cancel();
  }
  // Every chain ends at its next check, so each thread returns once its handler is done.
  join_threads(t);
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
