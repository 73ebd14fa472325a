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
  // The chains waiting on the timer or in a handler: a start adds one, a handler that does not
  // wait again ends its own.
  int chains = 0;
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

// Under the lock, with no chain: the last chain left the timer where it ended, on the expiry
// it handled (a new chain would take it as taken and end at once) or on a point long passed
// (a new chain would tick once for every point passed since). It moves to the last point
// passed, or to the next one when none has passed: a tick owes no ticks for the time it did
// not run.
void move_on_locked(tick_service& t) {
  if (!t.handled) return;
  const auto expiry = t.timer->expiry();
  const auto next = expiry > *t.handled ? expiry : *t.handled + t.period;
  const auto now = boost::asio::steady_timer::clock_type::now();
  if (next > now && next == expiry) return;
  t.timer->expires_at(next > now ? next : next + ((now - next) / t.period) * t.period);
}

// Under the lock: the handler's chain ends here.
void chain_ends_locked(tick_service& t) { --t.chains; }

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
    if (t.chains == 0) move_on_locked(t);
    ++t.chains;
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
  tick_service& t = tick();
  boost::asio::steady_timer::time_point expiry;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (error == boost::asio::error::operation_aborted || t.stopped) return chain_ends_locked(t);
    expiry = t.timer->expiry();
    // Another chain woken by the same expiry has already taken it, or has moved the timer on
    // after this wake-up was queued: the chain that holds the timer goes on, this one ends.
    if (t.handled && expiry <= *t.handled) return chain_ends_locked(t);
    if (expiry > boost::asio::steady_timer::clock_type::now()) return chain_ends_locked(t);
    t.handled = expiry;
    // Logged under the lock, so that no "tick" follows a stop that has returned.
    BOT_LOG(trace) << "tick";
  }
  const bool polled = ups_poll();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!polled || t.stopped) return chain_ends_locked(t);
  // On the grid, not from now: a late tick is followed at once by the next. Setting the expiry
  // cancels a wait still pending, whose chain then ends.
  t.timer->expires_at(expiry + t.period);
  t.timer->async_wait(&boot_tick);
}
