#include "run/brave_step_devices.h"

#include <functional>
#include <mutex>
#include <vector>

#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/sleep.h"
#include "device/ka_device.h"
#include "engine/bnw.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "run/bnw_automatic.h"
#include "run/brave_walks.h"

std::map<std::string, brave_device_run_start_t> brave_device_run_start;

namespace {

using device_p = std::shared_ptr<CKaDevice>;

// One reason of the run decision: when it holds, the device runs, or (run false) is held back.
struct run_reason {
  std::function<bool(const device_p&)> holds;
  bool run;
  const char* label;
};

bool any_counting_sink_full() {
  const auto sinks = io_sinks();
  for (const auto& sink : sinks)
    if (sink && sink->use_iocap_get() && sink->Unoccupied() <= 0) return true;
  return false;
}

// NG places stop taking chips when full whether or not they count their capacity.
bool any_ng_place_full() {
  const auto places = io_ng_sinks();
  for (const auto& place : places)
    if (place && place->Unoccupied() <= 0) return true;
  return false;
}

bool device_served(const device_p& device) {
  return count_served_sockets(device) == static_cast<int64_t>(device->GetSlotMap().size());
}

bool standalone_trays_empty() {
  if (!its_standalone_tray()) return false;
  const auto ancillary = bnw_ancillary_tray();
  if (ancillary && ancillary->Remnant() != 0) return false;
  const auto tray = ka_tray();
  if (!tray) BOTEX_THROW(BE_GENERIC, botex_info_json("This is a logic error: tray == 0;"));
  return tray->Remnant() == 0;
}

const std::vector<run_reason>& run_reasons() {
  static const std::vector<run_reason> reasons = {
      {[](const device_p&) { return bnw::bnw_semaphore.load() == BNW_PAUSE && f_count_used_nozzles() == 0; }, true,
       "BNW_PAUSE == bnw::bnw_semaphore: "},
      {device_served, true, "device_served_p: "},
      {[](const device_p& d) { return f_count_valid_sockets(d) > 0 && f_count_used_nozzles() > 0; }, false,
       "bnw::f_count_valid_sockets(device) > 0 && f_count_active_nozzles() > 0: "},
      {[](const device_p&) { return any_counting_sink_full(); }, true, "any sinks full."},
      {[](const device_p& d) { return conf_automatic_use_job_check() && f_job_will_full() && f_device_none_done(d); },
       true, "device_ready_p(device) && f_job_will_full(): "},
      {[](const device_p& d) {
         return conf_automatic_use_project_check() && f_project_will_full() && f_device_none_done(d);
       },
       true, "device_ready_p(device) && f_project_will_full(): "},
      {[](const device_p& d) {
         return conf_automatic_use_session_check() && f_session_will_full() && f_device_none_done(d);
       },
       true, "device_ready_p(device) && f_session_will_full(): "},
      {[](const device_p& d) { return f_device_none_done(d) && sink_will_full(); }, true,
       "device_ready_p(device) && sink_will_full(): "},
      {[](const device_p& d) { return f_device_none_done(d) && f_source_empty_all(); }, true,
       "device_ready_p(device) && f_source_empty_all(): "},
      {[](const device_p& d) {
         return conf_automatic_use_valid_sn_check() && f_device_none_done(d) && f_valid_qty_will_reach();
       },
       true, "device_ready_p(device) && f_valid_qty_will_reach(): "},
      {[](const device_p&) { return any_ng_place_full(); }, true, "any ng is full."},
      {[](const device_p& d) { return !f_device_has_chips(d) && !f_device_placeable(d); }, true,
       "!f_device_pickable(device) && !f_device_placeable(device): "},
      {[](const device_p&) { return f_count_active_nozzles() == 0; }, true, "f_count_used_nozzles() <= 0: "},
      {[](const device_p&) { return standalone_trays_empty(); }, true,
       "its_standalone_tray() && (anctray == 0 || anctray->Remnant() == 0) && (tray == 0 || tray->Remnant() == 0) "},
  };
  return reasons;
}

// The quit ends the run as the operator's stop does: the engine leaves its wait, the cycle's
// next check ends the run, and no new chip is taken meanwhile. Registered once, by the first
// wait, before it looks at the run word; a quit that came before is turned into the stop here.
// Outside the status lock, which the request takes to wake the wait.
void stop_run_at_quit() {
  static std::once_flag registered;
  std::call_once(registered, [] { quit_stop().on_request([] { bnw_request_pause(); }); });
  if (quit_stop().requested() && !bnw_paused()) bnw_request_pause();
}

void run_device(const device_p& device) {
  BOT_LOG(debug) << device->KioTag() << " executing device.";
  if (device->GetDeviceStatus() == DEVICE_RUNNING) return;
  if (!f_device_none_done(device)) return;
  if (f_socket_mask_loaded(device) == 0) return;
  device->Run(Json::Value());
  brave_device_run_start[device->KioName()] = {0, std::chrono::steady_clock::now()};
}

}  // namespace

void f_run_if_available(const std::shared_ptr<CKaDevice>& device) {
  if (!device) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  const int status = device->GetDeviceStatus();
  if (status == DEVICE_RUNNING) return;
  if (status != DEVICE_READY && status != DEVICE_DONE) {
    Json::Value payload(Json::objectValue);
    payload["device"] = device->KioTag();
    payload["info"] = device->GetDeviceDescription();
    BOTEX_THROW(BE_DEVICE, payload);
  }
  // Chips that already have results wait to be taken out, unless nothing more can come in.
  const bool fresh_chips = f_count_loaded_sockets(device) > 0 && f_count_done_sockets(device) == 0;
  if (!fresh_chips && !f_source_empty_all()) return;

  for (const auto& reason : run_reasons()) {
    if (!reason.holds(device)) continue;
    BOT_LOG(debug) << device->KioTag() << " " << reason.label;
    if (reason.run) run_device(device);
    return;
  }
  if (device->GetDeviceStatus() == DEVICE_BAD)
    BOT_LOG(debug) << device->KioTag() << " device->GetDeviceStatus() == DEVICE_BAD: ";
  else
    BOT_LOG(debug) << device->KioName() << " does not run.";
}

void wait_if_all_devices_busy() {
  stop_run_at_quit();
  // Counted under the lock every status write takes, so a write between the count and the wait
  // cannot be missed: the wait gives the lock up only inside the condition wait. The run word is
  // read under it too: its requests wake the wait under it.
  std::unique_lock<std::mutex> lock(device_status_lock);
  // A stop still waits: the devices it waits to empty are the ones the wait is for.
  if (bnw_paused()) return;
  const auto devices = io_devices();
  // Without devices no status write would ever end the wait.
  if (devices.empty()) return;
  size_t busy = 0;
  for (const auto& device : devices)
    if (device && !f_device_has_chips(device) && !f_device_placeable(device)) ++busy;
  if (busy < devices.size()) return;
  BOT_LOG(debug) << "wait_if_all_devices_busy";
  // One wait, no predicate: any wake-up, a spurious one too, sends the engine back to its step.
  // The lock goes before the token is taken back: whoever holds the token may write a status.
  handover_point([&lock] {
    device_status_changed.wait(lock);
    lock.unlock();
  });
}
