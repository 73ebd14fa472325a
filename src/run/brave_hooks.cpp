#include "run/brave_hooks.h"

#include <exception>
#include <set>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "config/config.h"
#include "config/settings.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/bnw_texts.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_ng_ratio.h"
#include "engine/bnw_timer.h"
#include "head/bnw_validator.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/kio.h"
#include "options/options.h"
#include "records/bnw_counter.h"
#include "records/events.h"
#include "records/guarded_steps.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/production_state.h"
#include "records/project.h"
#include "records/running.h"
#include "records/session.h"
#include "run/bnw_automatic.h"
#include "run/brave_input_pick.h"
#include "run/brave_media_json.h"
#include "run/brave_publisher.h"
#include "run/brave_services.h"
#include "vision/ka_camera.h"
#include "vision/ka_vp.h"

namespace bpt = boost::posix_time;

boost::signals2::signal<void()> brave_begin_signal;
boost::signals2::signal<void()> brave_end_signal;
std::map<int, std::shared_ptr<vision_job>> footprint_jobs;

void brave_leave_step(const char* action, const std::function<void()>& step) noexcept {
  // An error escaping here would leave a destructor during the unwinding of the run's own
  // botex and end the process; it is logged and the action goes on.
  guarded_steps(action).run(step);
}

hook_pair::hook_pair(const char* name, const std::function<void()>& enter, std::function<void()> leave)
    : name_(name), leave_(std::move(leave)) {
  if (enter) enter();
}

hook_pair::~hook_pair() {
  if (leave_) brave_leave_step(name_, leave_);
}

namespace {

// UTC now through the head's clock, which the engine's stamps read too.
bpt::ptime hooks_utc_now() {
  return bpt::ptime(boost::gregorian::date(1970, 1, 1)) + bpt::microseconds(head_utc_now().time_since_epoch().count());
}

int64_t hooks_utc_seconds() { return ptime_to_time_t(hooks_utc_now()); }

Json::Value session_environment() {
  Json::Value env(Json::objectValue);
  env["settings"] = settings_dump_json();
  env["config"] = conf_to_json();
  return env;
}

template <typename List, typename F>
void each_medium(const List& media, F&& f) {
  for (const auto& m : media)
    if (m) f(m);
}

}  // namespace

void brave_hooks_enter() {
  BOT_LOG(debug) << "BRAVE++";
  each_medium(io_devices(), [](const auto& m) { m->Begin(); });
  each_medium(io_sinks(), [](const auto& m) { m->Begin(); });
  each_medium(io_sources(), [](const auto& m) { m->Begin(); });
  if (const auto head = ka_head()) head->Begin();
  if (options_get_automatic_device())
    each_medium(io_devices(), [](const std::shared_ptr<CKaDevice>& d) {
      if (d->IsUsed() && d->GetDeviceStatus() != 1) f_device_ready(d);
    });
  brave_begin_signal();
  BOT_LOG(debug) << "BRAVE+";
}

void brave_hooks_leave() noexcept {
  guarded_steps steps("brave_hooks_leave");
  steps.run([] { BOT_LOG(debug) << "BRAVE-"; });
  steps.run([] { brave_end_signal(); });
  // Each medium in a guard of its own, so one failing End leaves the others closed.
  for (const auto& d : io_devices())
    if (d) steps.run([&] { d->End(); });
  for (const auto& m : io_sinks())
    if (m) steps.run([&] { m->End(); });
  for (const auto& m : io_sources())
    if (m) steps.run([&] { m->End(); });
  for (const auto& n : io_nozzles())
    if (n) steps.run([&] { n->shut_if_empty(); });
  steps.run([] {
    if (const auto head = ka_head()) head->End();
  });
  steps.run([] { BOT_LOG(debug) << "BRAVE--"; });
}

void brave_forget_last_run() {
  std::set<int64_t> under_way;
  for (const auto& n : ka_nozzles())
    if (const auto chip = n ? n->Payload() : nullptr) under_way.insert(chip->id());
  for (const auto& [site, device] : ka_devices())
    if (device)
      for (const auto& socket : device->sockets())
        if (const auto chip = socket->Payload()) under_way.insert(chip->id());
  // Through the one writer: a batch or a late result may be writing the same rows.
  production_records_save();
  parcel_drop_live(under_way);
  f_vacuum_test_timer_reset();
  brave_deferred_errors.clear();
}

void brave_session_start() {
  // The opening checks saw both records; another thread may have closed one since. Asked
  // before anything is opened, since this pair's leave does not run when its enter raises.
  const auto job = job_current();
  if (!job) BOTEX_THROW(BE_GENERIC, botex_info_json("No job."));
  const auto project = project_current();
  if (!project) BOTEX_THROW(BE_GENERIC, botex_info_json("No project."));
  brave_forget_last_run();
  ng_ratio_db_open();
  bnw_counters_open();
  Json::Value session(Json::objectValue);
  session["name"] = utc_time_text(hooks_utc_seconds());
  Json::Value qty(Json::objectValue);
  qty["qty"] = 0;
  qty["ctrl"] = 0;
  session["qty"] = qty;
  session["info"] = brave_media_json();
  session["jid"] = static_cast<Json::Int64>(job->rowid);
  session["pid"] = static_cast<Json::Int64>(project->rowid);
  session_new(session);
  if (job->start_at <= 0) job_start();
  log_event("session_start", "session", hooks_utc_seconds(), "brave", Json::Value(), session_environment());
  footprint_jobs.clear();
  // The run's clock runs while the run holds its session: every second lands in that session
  // and in the rows the run's end writes, and no tick finds a session no run holds.
  bnw_timer_start();
}

void brave_session_stop() noexcept {
  guarded_steps steps("brave_session_stop");
  // Before the session is let go; returns once a tick under way has counted.
  steps.run([] { bnw_timer_stop(); });
  steps.run([] {
    log_event("session_stop", "session", hooks_utc_seconds(), "brave", Json::Value(), session_environment());
  });
  steps.run([] { session_stop(); });
  steps.run([] { job_stop(); });
  steps.run([] { project_stop(); });
  steps.run([] { production_state_save(); });
  steps.run([] { ng_ratio_db_close(); });
}

void brave_token_take() { handover_token.wait(); }
void brave_token_give() noexcept { handover_token.post(); }

void brave_store_last_sign() { running_set_int("LAST_BNW_SIGN", static_cast<int64_t>(bnw::bnw_semaphore.load())); }

void brave_announce_start() {
  Json::Value message(Json::objectValue);
  message["action"] = "brave_start";
  brave_publish(message);
}

void brave_announce_stop() {
  Json::Value message(Json::objectValue);
  message["action"] = "brave_stop";
  brave_publish(message);
}

void brave_stamp_start() {
  set_bnw_last_start(hooks_utc_now());
  const int64_t warm = options_get_automatic_warm_up();
  // Both stamps as the store keeps them, at whole seconds; a missing stop reads as now.
  const int64_t idle = (get_bnw_last_start() - get_bnw_last_stop()).total_seconds();
  if (idle > warm) bnw_validate();
}

void brave_stamp_stop() { set_bnw_last_stop(hooks_utc_now()); }

void brave_fixed_light_off() {
  if (const auto camera = ka_fixed_camera()) camera->Light(false);
}

void brave_release_nozzles() noexcept {
  guarded_steps steps("brave_release_nozzles");
  bool release = false;
  steps.run([&] {
    release = conf_automatic_release_nozzles_at_exception();
    BOT_LOG(trace) << "conf_automatic_release_nozzles_at_exception " << (release ? 1 : 0);
  });
  if (!release) return;
  for (const auto& n : io_nozzles())
    if (n && n->Payload()) steps.run([&] { n->shut(); });
}
