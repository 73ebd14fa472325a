#include "engine/bnw_engine.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "config/config.h"
#include "core/bnw_texts.h"
#include "core/debug.h"
#include "core/utils.h"
#include "device/ka_device.h"
#include "engine/bnw.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_timer.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/ka_alarm.h"
#include "motion/mileage.h"
#include "records/botex_log.h"
#include "records/guarded_steps.h"
#include "records/production_state.h"
#include "records/running.h"
#include "records/session.h"
#include "records/waiting_info.h"

namespace bpt = boost::posix_time;

std::atomic<int32_t> bnw::bnw_semaphore{0};

namespace {

// The last engine thread; joined at the latest when the program ends, so that no run outlives it.
struct engine_thread_holder {
  std::shared_ptr<std::thread> thread;
  ~engine_thread_holder() {
    if (thread && thread->joinable()) thread->join();
  }
};

// Orders starts and releases between callers: bnw_start holds it across its join.
std::mutex start_mutex;
engine_thread_holder engine_thread;
thread_local bool on_engine_thread = false;

std::mutex name_mutex;
std::string run_name;

void set_run_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(name_mutex);
  run_name = name;
}

// A body that waits for its own thread would wait for ever.
void refuse_on_engine_thread() {
  if (on_engine_thread) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

// A step of the engine thread around the body: whatever it raises is logged and the thread
// goes on, so that the engine always gives the lock back and returns to Idle.
template <typename F>
void guarded(const char* what, F&& step) noexcept {
  guarded_steps("engine").run(what, std::forward<F>(step));
}

// Step 6 and 7 of a run: the last journaled error closed, the body, and what it threw turned
// into the error light and the global error signal.
void run_body(const std::function<void()>& body) {
  try {
    botex_log_close();
    body();
  } catch (const botex& e) {
    guarded("journal of the error", [&] { botex_log_record(e); });
    guarded("error light", &bnw_light_error);
    guarded("bnw_sig_error", [&] { bnw_sig_error()(e); });
  } catch (const std::exception& x) {
    const std::string text = x.what();
    guarded("log", [&] { BOT_LOG(fatal) << "std::exception " << text; });
    guarded("error light", &bnw_light_error);
    guarded("bnw_sig_error", [&] { bnw_sig_error()(bnw_wrap_std_exception(ansi_to_utf8(text), __FILE__, __LINE__)); });
  } catch (...) {
    guarded("log", [] { BOT_LOG(fatal) << "fatal __bnw_loop__."; });
    guarded("error light", &bnw_light_error);
    std::fflush(nullptr);
    std::_Exit(-1);
  }
}

// The life of one run, on the engine thread.
void bnw_thread_body(std::function<void()> body) {
  on_engine_thread = true;
  bnw_engine_lock().lock();
  bnw_engine_detail::enter_running();
  {
    std::optional<scope_tracer> tracer;
    guarded("tracer", [&] { tracer.emplace("bnw::bnw_start::<lambda_1>::operator ()"); });
    guarded("bnw_sig_begin", [] { bnw_sig_begin()(bnw_run_name()); });
    guarded("bnw_sig_busy", [] { bnw_sig_busy()(true); });
    guarded("log", [] { BOT_LOG(debug) << "+_bnw_loop_ +"; });
    guarded("busy light", &bnw_light_busy);
    run_body(body);
    guarded("mileage_save", &mileage::mileage_save);
    guarded("log", [] { BOT_LOG(debug) << "- _bnw_loop_ -"; });
    guarded("bnw_sig_busy", [] { bnw_sig_busy()(false); });
    guarded("bnw_sig_end", [] { bnw_sig_end()(bnw_run_name()); });
  }
  bnw_engine_lock().unlock();
  bnw_engine_detail::leave_running();
}

bool try_start(const std::optional<int32_t>& word, const std::function<bool()>& launch) {
  if (!bnw_engine_detail::begin_start()) return false;
  try {
    if (word) bnw::bnw_semaphore.store(*word, std::memory_order_relaxed);
    if (launch()) return true;
  } catch (...) {
    bnw_engine_detail::cancel_start();
    throw;
  }
  bnw_engine_detail::cancel_start();
  return false;
}

// A run parked until a device status changes reads the run word anew: woken under the status
// lock, so that a run between its look at the word and its wait cannot miss the request.
void wake_device_status_waiters() {
  { std::lock_guard<std::mutex> lock(device_status_lock); }
  device_status_changed.notify_all();
}

void light(const std::string& text) {
  const auto alarm = ka_alarm();
  if (!alarm) {
    BOT_LOG(debug) << "no alarm: the tower light stays as it is.";
    return;
  }
  const bnw_light_words w = bnw_light_parse(text);
  alarm->Set(w.red, w.yellow, w.green, w.buzz);
}

bpt::ptime utc_now() {
  const auto us = head_utc_now().time_since_epoch().count();
  return bpt::ptime(boost::gregorian::date(1970, 1, 1)) + bpt::microseconds(us);
}

// As utc_time_text writes it (fractions accepted), else a date alone, else date "T" time.
bpt::ptime read_stamp(const std::string& text) {
  try {
    return bpt::time_from_string(text);
  } catch (const std::exception&) {
  }
  if (text.size() == 10) return bpt::ptime(boost::gregorian::from_simple_string(text));
  return boost::date_time::parse_delimited_time<bpt::ptime>(text, 'T');
}

bpt::ptime get_stamp(const char* key) {
  const std::string now_text = utc_time_text(ptime_to_time_t(utc_now()));
  return read_stamp(running_get_string(key, now_text));
}

void set_stamp(const char* key, const bpt::ptime& t) { running_set_string(key, utc_time_text(ptime_to_time_t(t))); }

// Emptied, told so, counted again: the trays.
template <typename M>
void reset_tray(const std::shared_ptr<M>& medium) {
  if (!medium) return;
  medium->Reset();
  medium->sig_reset_update();
  medium->sig_counter_update();
}

template <typename M>
void reset_tape(const std::shared_ptr<M>& medium) {
  if (!medium) return;
  medium->Reset();
  medium->sig_counter_update();
}

}  // namespace

std::shared_ptr<std::thread> bnw::bnw_start(std::function<void()> body, const std::string& name) {
  refuse_on_engine_thread();
  set_run_name(name);
  const lua_lock_lent lent;  // as in bnw_release
  std::lock_guard<std::mutex> lock(start_mutex);
  if (engine_thread.thread && engine_thread.thread->joinable()) {
    BOT_LOG(debug) << "Joining last bnw thread;";
    engine_thread.thread->join();
  }
  BOT_LOG(debug) << "Starting bnw thread;";
  engine_thread.thread = std::make_shared<std::thread>(&bnw_thread_body, std::move(body));
  return engine_thread.thread;
}

bool bnw::bnw_try_start(int32_t word, const std::function<bool()>& launch) { return try_start(word, launch); }

bool bnw::bnw_try_start(const std::function<bool()>& launch) { return try_start(std::nullopt, launch); }

std::string bnw_run_name() {
  std::lock_guard<std::mutex> lock(name_mutex);
  return run_name;
}

boost::signals2::signal<void(const std::string&)>& bnw_sig_begin() {
  static boost::signals2::signal<void(const std::string&)> sig;
  return sig;
}

boost::signals2::signal<void(const std::string&)>& bnw_sig_end() {
  static boost::signals2::signal<void(const std::string&)> sig;
  return sig;
}

boost::signals2::signal<void(bool)>& bnw_sig_busy() {
  static boost::signals2::signal<void(bool)> sig;
  return sig;
}

boost::signals2::signal<void(const botex&)>& bnw_sig_error() {
  static boost::signals2::signal<void(const botex&)> sig;
  return sig;
}

void bnw_release() {
  refuse_on_engine_thread();
  // A script that releases the engine lends the Lua lock meanwhile: the run calls the triage
  // hook for every chip it sorts. Lent before the start lock is taken and taken back after it
  // is let go, so the Lua lock is never taken while the start lock is held.
  const lua_lock_lent lent;
  std::lock_guard<std::mutex> lock(start_mutex);
  if (engine_thread.thread && engine_thread.thread->joinable()) engine_thread.thread->join();
}

Json::Value bnw_request_pause() {
  bnw::bnw_semaphore.store(BNW_PAUSE, std::memory_order_relaxed);
  wake_device_status_waiters();
  return Json::Value(qubel_busy_p());
}

Json::Value bnw_request_stop() {
  bnw::bnw_semaphore.store(BNW_STOP, std::memory_order_relaxed);
  wake_device_status_waiters();
  return Json::Value(qubel_busy_p());
}

bool bnw_paused() { return bnw::bnw_semaphore.load(std::memory_order_relaxed) == BNW_PAUSE; }

bool bnw_stop_requested() { return bnw::bnw_semaphore.load(std::memory_order_relaxed) != 0; }

void bnw_semaphore_clear() { bnw::bnw_semaphore.store(0, std::memory_order_relaxed); }

bool bnw_reset() {
  bnw_engine_claim claim;
  if (!claim) return false;
  bnw::bnw_semaphore.store(BNW_STOP, std::memory_order_relaxed);
  bnw_reset_media();
  io_devices_in_use_set(io_devices());
  // What the reset emptied and rewound is what the next start must find.
  production_state_save();
  return true;
}

void bnw_reset_media() {
  waiting_info_clear();
  const auto devices = ka_devices();
  for (const auto& [site, device] : devices)
    if (device) device->Reset();
  const auto nozzles = ka_nozzles();
  for (const auto& nozzle : nozzles)
    if (nozzle && nozzle->Payload()) nozzle->Unload();
  const auto trashtrays = ka_trashtrays();
  for (const auto& trash : trashtrays) reset_tray(trash);
  reset_tray(ka_tray());
  reset_tray(ka_ancillary_tray());
  reset_tape(ka_reelin1());
  reset_tape(ka_reelin2());
  reset_tape(ka_reelout());
  reset_tape(ka_tubein());
  reset_tape(ka_tubeout());
  session_reset();
  auto_probe_notify();
  global_fail_in_row.store(0);
  const bpt::ptime now = utc_now();
  set_bnw_last_start(now);
  set_bnw_last_stop(now);
}

bnw_light_words bnw_light_parse(const std::string& text) {
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  return {has("red"), has("yellow"), has("green"), has("buzz")};
}

void bnw_light_busy() { light(conf_alarm_busy_status()); }
void bnw_light_error() { light(conf_alarm_error_status()); }
void bnw_light_ready() { light(conf_alarm_ready_status()); }

bpt::ptime get_bnw_last_start() { return get_stamp("bnw_last_start"); }
bpt::ptime get_bnw_last_stop() { return get_stamp("bnw_last_stop"); }
bpt::ptime get_db_last_backup() { return get_stamp("db_last_backup"); }
void set_bnw_last_start(const bpt::ptime& t) { set_stamp("bnw_last_start", t); }
void set_bnw_last_stop(const bpt::ptime& t) { set_stamp("bnw_last_stop", t); }
void set_db_last_backup(const bpt::ptime& t) { set_stamp("db_last_backup", t); }
