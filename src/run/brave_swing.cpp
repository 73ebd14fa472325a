// The production step: run decisions, the wait while every device is busy, the input stage, the
// output stage with the device turn, the NG limits after new failures, the UPS check, the home
// probe, and the Tray-to-Tray space check. The wait and the two stages are reached through the
// seam table.
#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_ng_ratio.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "run/brave_input_admission.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"
#include "run/brave_step_devices.h"
#include "run/brave_step_limits.h"
#include "run/brave_step_probe.h"

namespace {

bool swing_pause_requested() {
  if (bnw::bnw_semaphore.load() != BNW_PAUSE) return false;
  BOT_LOG(debug) << "BNW_PAUSE == bnw::bnw_semaphore";
  return true;
}

// One stage between its two checkpoints.
template <typename F>
void swing_stage(const char* plus, const char* minus, F&& body) {
  brave_checkpoint(plus);
  body();
  brave_checkpoint(minus);
}

void swing_run_seam(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

void brave_swing() {
  const brave_seams_t& seams = brave_seams();
  swing_stage("f_run_if_available+", "f_run_if_available-", [] {
    for (const auto& d : io_devices())
      if (d && d->GetDeviceStatus() != DEVICE_RUNNING) f_run_if_available(d);
  });
  if (swing_pause_requested()) return;
  swing_stage("wait_if_all_devices_busy+", "wait_if_all_devices_busy-", [&] { swing_run_seam(seams.wait_if_all_devices_busy); });
  if (swing_pause_requested()) return;
  swing_stage("from_input_to_device+", "from_input_to_device-", [&] { swing_run_seam(seams.from_input_to_device); });
  if (swing_pause_requested()) return;
  if (!brave_input_first()) {
    swing_stage("from_device_to_output+", "from_device_to_output-", [&] { swing_run_seam(seams.from_device_to_output); });
    io_devices_in_use_rotate();
  }

  if (bnw_take_result_count() > 0) {
    brave_step_ng_limits();
    ng_ratio_check();
  }
  if (bnw::bnw_semaphore.load() != BNW_STOP && conf_ups_enabled()) brave_ups_check();
  brave_home_probe_if_due();

  if (its_standalone_tray() && !bnw_ancillary_tray()) {
    const auto tray = ka_tray();
    if (!tray) BOTEX_THROW(BE_GENERIC, botex_info_json("This is a logic error: tray == 0;"));
    if (f_devices_remnant() > tray->Unoccupied())
      BOTEX_THROW(BE_GENERIC, botex_info_json("This is a logic error: f_devices_remnant() > ka_tray()->Unoccupied(); "
                                              "Please reset to continue ..."));
  }
}
