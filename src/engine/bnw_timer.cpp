#include "engine/bnw_timer.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/locale.h"
#include "core/message_box.h"
#include "core/utils.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"

std::atomic<int64_t> auto_probe_clock{0};
std::atomic<bool> auto_probe_enabled{false};
std::atomic<int32_t> auto_probe_effective_time{900};
boost::signals2::signal<void()> auto_probe_signal;

void auto_probe_init() {
  scope_tracer tracer("auto_probe_init");
  auto_probe_enabled.store(conf_automatic_use_auto_probe());
  auto_probe_clock.store(0);
  auto_probe_effective_time.store(static_cast<int32_t>(conf_automatic_probe_effective_time()));
}

void auto_probe_notify() {
  scope_tracer tracer("auto_probe_notify");
  auto_probe_signal();
}

struct bnw_timer_t {
  explicit bnw_timer_t(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  // Set by a stop or a restart, under bnw_timer_mutex: a tick already past its wait finds it
  // here, since it has no wait left to cancel, and arms no other.
  bool retired = false;
};

namespace {

constexpr int64_t bnw_timer_tick_ns = 1'000'000'000;

// Start, stop and the ticks on the I/O service's threads all touch the current timer; an asio
// timer takes one caller at a time.
std::mutex bnw_timer_mutex;
std::shared_ptr<bnw_timer_t> bnw_timer_current;
std::chrono::nanoseconds bnw_timer_period = std::chrono::seconds(1);
std::function<void(std::chrono::steady_clock::time_point)> bnw_timer_hook;
// Ticks making their updates now, under bnw_timer_mutex; a stop waits until none is left but
// the one of its own thread (a stop from a tick's hook).
int bnw_timer_updating = 0;
std::condition_variable bnw_timer_updated;
thread_local bool t_in_tick = false;

// Under bnw_timer_mutex.
void bnw_timer_arm(const std::shared_ptr<bnw_timer_t>& timer) {
  timer->timer.async_wait([timer](const boost::system::error_code& error) { bnw_timer_tick(error, timer); });
}

// Under bnw_timer_mutex.
void bnw_timer_retire_current() {
  if (!bnw_timer_current) return;
  bnw_timer_current->retired = true;
  bnw_timer_current->timer.cancel();
}

// One second of the run for everything that counts it: in memory, each under its own short
// lock, for the run's end to write; a job of the shared pool never waits for the writer's lock
// or the records connection. The clock is atomic.
void bnw_timer_update(const std::function<void(std::chrono::steady_clock::time_point)>& hook,
                      std::chrono::steady_clock::time_point expiry) {
  if (hook) hook(expiry);
  job_used_incr(1);
  project_used_incr(1);
  session_clock_incr(1);
  bnw_counters_used_incr();
  auto_probe_clock.fetch_add(bnw_timer_tick_ns);
}

// Marks this thread's tick as making its updates from the moment it is let past the stop
// check, under bnw_timer_mutex, to its end.
class bnw_timer_updating_scope {
 public:
  bnw_timer_updating_scope() {
    ++bnw_timer_updating;
    t_in_tick = true;
  }
  ~bnw_timer_updating_scope() {
    t_in_tick = false;
    {
      std::lock_guard<std::mutex> lock(bnw_timer_mutex);
      --bnw_timer_updating;
    }
    bnw_timer_updated.notify_all();
  }
  bnw_timer_updating_scope(const bnw_timer_updating_scope&) = delete;
  bnw_timer_updating_scope& operator=(const bnw_timer_updating_scope&) = delete;
};

}  // namespace

void bnw_timer_start() {
  std::lock_guard<std::mutex> lock(bnw_timer_mutex);
  bnw_timer_retire_current();
  bnw_timer_current = std::make_shared<bnw_timer_t>(io_service());
  bnw_timer_current->timer.expires_after(bnw_timer_period);
  bnw_timer_arm(bnw_timer_current);
}

void bnw_timer_stop() {
  std::unique_lock<std::mutex> lock(bnw_timer_mutex);
  // The cancelled timer stays behind the reference until the next start replaces it.
  bnw_timer_retire_current();
  // A tick past its check still counts its second: the stop returns once it has, so that what
  // the caller saves next holds every second counted. The updates are short and in memory.
  const int own = t_in_tick ? 1 : 0;
  bnw_timer_updated.wait(lock, [own] { return bnw_timer_updating <= own; });
}

void bnw_timer_tick(const boost::system::error_code& error, const std::shared_ptr<bnw_timer_t>& timer) {
  if (error) {
    BOT_LOG(debug) << "canceled?";
    return;
  }
  std::chrono::steady_clock::time_point expiry;
  std::function<void(std::chrono::steady_clock::time_point)> hook;
  std::optional<bnw_timer_updating_scope> updating;
  {
    std::lock_guard<std::mutex> lock(bnw_timer_mutex);
    if (timer->retired) {
      // Stopped after this wait had already completed: the chain ends as a cancelled one does.
      BOT_LOG(debug) << "canceled?";
      return;
    }
    // Re-armed before the updates, so a failing update never stops the clock, and from the
    // previous expiry rather than from now, so late ticks catch up instead of drifting.
    expiry = timer->timer.expiry();
    timer->timer.expires_at(expiry + bnw_timer_period);
    bnw_timer_arm(timer);
    hook = bnw_timer_hook;
    updating.emplace();
  }
  try {
    bnw_timer_update(hook, expiry);
  } catch (const botex& e) {
    BOT_LOG(fatal) << "fatal __real_update__ with " << botex_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(fatal) << "fatal __real_update__ with " << ansi_to_utf8(e.what());
  } catch (...) {
    BOT_LOG(fatal) << "fatal __real_update__.";
    // Shown without waiting for the operator; the clock goes on.
    message_box_error(translate("Quiting ..."), translate("Unknown exception!"));
  }
}

void bnw_timer_set_period(std::chrono::nanoseconds period) {
  std::lock_guard<std::mutex> lock(bnw_timer_mutex);
  bnw_timer_period = period;
}

void bnw_timer_set_update_hook(std::function<void(std::chrono::steady_clock::time_point expiry)> hook) {
  std::lock_guard<std::mutex> lock(bnw_timer_mutex);
  bnw_timer_hook = std::move(hook);
}
