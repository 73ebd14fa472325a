/*
 * Decides whether a production run ends or first has a medium exchanged. A check whose condition
 * does not hold simply returns; one that ends the run raises, usually through brave_stop, so
 * nothing after that call runs. Checks for finished work or missing input also require empty
 * devices, so a run with chips still inside goes on and can be asked again later. The exchange
 * checks deal with pending resets before they read any chip count, since the counts decide what is
 * exchanged.
 */
#include "run/brave_checks.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "config/config.h"
#include "core/debug.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_exchange.h"
#include "engine/bnw_lists.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_tubein.h"
#include "options/options.h"
#include "run/brave_exchange.h"
#include "run/brave_seams.h"
#include "run/brave_socket_check.h"
#include "run/brave_walks.h"

namespace {

// Classes derived from T match too, and a null medium gives false.
template <typename T>
bool medium_is_a(const std::shared_ptr<CKio>& medium) {
  return dynamic_cast<T*>(medium.get()) != nullptr;
}

bool checks_no_chip_inside() { return f_devices_remnant() == 0; }

// Raised as it stands: no head move, no translation.
[[noreturn]] void checks_raise_untranslated(BOT_ERROR code, const std::string& text) {
  BOTEX_THROW(code, botex_info_json(text));
}

// Devices that are running are skipped, so this can be called while others are still programming.
void checks_close_idle_tops() {
  for (const auto& d : io_devices())
    if (d && d->GetDeviceStatus() != DEVICE_RUNNING) d->CloseTop();
}

// Used, and either not counting its capacity or with chips left.
bool source_pickable(const std::shared_ptr<CKio>& source) {
  return source && source->IsUsed() && (!source->use_iocap_get() || source->Remnant() > 0);
}

}  // namespace

// The head is parked first because the throw leaves the function; no caller gets a chance to move
// it afterwards.
void brave_stop_with(BOT_ERROR code, const Json::Value& payload) {
  f_head_to_zero();
  BOTEX_THROW(code, payload);
}

void brave_stop(BOT_ERROR code, const std::string& message) {
  brave_stop_with(code, botex_info_json(translate(message)));
}

void brave_check_user_stop() {
  // BNW_PAUSE ends the run even with chips inside the devices, whereas BNW_STOP waits in
  // brave_check_cleanup until they are empty.
  if (bnw::bnw_semaphore.load() != BNW_PAUSE) return;
  BOT_LOG(debug) << translate("User requested a stop");
  // A running device keeps its tops: its programming must not be cut off.
  checks_close_idle_tops();
  brave_stop(BE_NONERROR, "User requested a stop");
}

void brave_check_job_done() {
  // The setting is tested first, so with the check switched off neither the job nor the devices
  // are asked.
  if (conf_automatic_use_job_check() && f_job_done() && checks_no_chip_inside()) brave_stop(BE_NONERROR, "Job done.");
}

void brave_check_cleanup() {
  // While chips remain inside, the cleanup request stays pending and the run continues; the steps
  // below start only once the devices are empty.
  if (bnw::bnw_semaphore.load() != BNW_STOP || !checks_no_chip_inside()) return;
  checks_close_idle_tops();
  f_head_to_zero();
  if (options_get_automatic_clean_cut()) {
    if (const std::shared_ptr<CKio> tray = ka_tray())
      bnw_exchange(tray, "tray exchange", exchange_shape{false, 0, brave_autotray_reset_side()});
  }
  // No chip is counted inside, so a device that still runs is reported as bad. The head is already
  // at zero, hence the plain raise.
  for (const auto& d : io_devices())
    if (d && d->GetDeviceStatus() == DEVICE_RUNNING)
      checks_raise_untranslated(BE_NONERROR, "User requested a cleanup, bad device: " + d->KioTag() + ".");
  if (options_get_automatic_device()) brave_device_empty_check();
  if (options_get_automatic_vision_empty_check()) {
    // The camera check is an optional hook; when none is set, the cleanup goes on without it.
    const auto& camera_check = brave_seams().camera_empty_check;
    if (camera_check) camera_check();
  }
  // No status test is needed here: the loop above has already raised if it met a running device.
  for (const auto& d : io_devices())
    if (d) d->CloseTop();
  BOTEX_THROW(BE_NONERROR, botex_info_json(translate("User requested a cleanup, and no ic inside devices.")));
}

void brave_check_source_exchange() {
  const bnw_media_t sources = io_sources();
  for (const auto& s : sources) bnw_apply_pending_reset(s);
  // Counted once, before the loop exchanges anything, and used only for a standalone tray without
  // an ancillary tray.
  const int64_t inside = f_devices_remnant();
  for (const auto& s : sources) {
    if (!s) continue;
    if (medium_is_a<CTapeIn>(s) || medium_is_a<CTubeIn>(s)) {
      // Remnant decides only for a feeder that counts its capacity; one that does not is never
      // exchanged here.
      if (s->use_iocap_get() && s->Remnant() <= 0) brave_source_exchange(s);
    } else if (medium_is_a<CManualTray>(s)) {
      if (s->Remnant() > 0) continue;
      // A tray that only supplies chips is exchanged as soon as it is empty. A standalone one with
      // no ancillary tray waits: with 0 chips left and 2 inside devices it stays, and goes once
      // inside is 0.
      if (!its_standalone_tray()) {
        brave_source_exchange(s);
      } else if (bnw_ancillary_tray()) {
        // The tray is also the output: it is done only when no place is left either.
        if (s->Unoccupied() <= 0) {
          BOT_LOG(warning) << "source->Remnant() <= 0 && source->Unoccupied() <= 0";
          brave_source_exchange(s);
        }
      } else if (inside == 0) {
        // The chips inside the devices come back to this tray.
        brave_source_exchange(s);
      }
    }
  }
}

void brave_check_ancillary_exchange() {
  const std::shared_ptr<CKio> tray = bnw_ancillary_tray();
  if (!tray) return;
  // The reset comes before Remnant is read, so that a replaced tray is not judged by the old one's
  // count.
  if (tray->Wait_Reset()) tray->Reset();
  if (options_get_use_ancillary_tray() && tray->Remnant() <= 0)
    bnw_exchange(tray, "ancillary exchange", exchange_shape{true, 0, autotray_reset::never});
}

void brave_check_sink_exchange() {
  const bnw_media_t sinks = io_sinks();
  for (const auto& s : sinks) bnw_apply_pending_reset(s);
  for (const auto& s : sinks) {
    if (!s) continue;
    // An empty optional ends the run with the head left where it is; true has the medium exchanged
    // and false leaves it alone.
    const std::optional<bool> full = bnw_sink_full(*s);
    if (!full) checks_raise_untranslated(BE_GENERIC, "<NOT HERE>");
    if (*full) brave_sink_exchange(s);
  }
}

void brave_check_ng_full() {
  const bnw_media_t places = io_ng_sinks();
  for (const auto& place : places) {
    if (!place) continue;
    bnw_apply_pending_reset(place);
    // One free place is enough to carry on.
    if (place->Unoccupied() >= 1) continue;
    bnw_exchange(place, "ng exchange", exchange_shape{true, 0, autotray_reset::never});
    // Reached only when bnw_exchange returned rather than raised; the option then ends the run,
    // naming the full place.
    if (options_get_automatic_stop_at_ng_full())
      brave_stop_with(BE_NONERROR, botex_info_json(translate_text("Sink({1}) is full.", place->KioTag())));
  }
}

void brave_check_autotray_exchange() {
  if (!f_source_is_autotray() || f_autotray_standalone()) return;
  const bnw_media_t sources = io_sources();
  if (sources.empty()) return;
  const std::shared_ptr<CKio> tray = sources.front();
  bnw_apply_pending_reset(tray);
  // One exhausted source is enough: with remnants 0 and 12 the exchange is still made, and it is
  // made on the first source.
  const bool exhausted =
      std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s && s->Remnant() <= 0; });
  if (exhausted) bnw_exchange(tray, "source exchange", exchange_shape{true, 2, brave_autotray_reset_side()});
}

void brave_check_devices_disabled() {
  int64_t enabled = 0;
  for (const auto& [site, device] : ka_devices())
    if (device && device_enabled_p(device)) ++enabled;
  // Raised as BE_GENERIC, unlike the ends for finished work, which use BE_NONERROR.
  if (enabled == 0 && checks_no_chip_inside()) brave_stop(BE_GENERIC, "All devices disabled.");
}

void brave_check_project_done() {
  if (conf_automatic_use_project_check() && f_project_done() && checks_no_chip_inside())
    brave_stop(BE_NONERROR, "Project done.");
}

void brave_check_session_done() {
  if (conf_automatic_use_session_check() && f_session_done() && checks_no_chip_inside())
    brave_stop(BE_NONERROR, "Session done.");
}

void brave_check_valid_sn() {
  if (conf_automatic_use_valid_sn_check() && f_valid_sn_exhausted() && checks_no_chip_inside())
    brave_stop(BE_NONERROR, "No enough valid S/N.");
}

void brave_check_inputs_disabled() {
  if (f_count_used_inputs() == 0 && checks_no_chip_inside()) brave_stop(BE_NONERROR, "All inputs are disabled.");
}

void brave_check_input_pickable() {
  // A manual tray is left to brave_check_source_exchange, which asks for a new one when it runs
  // empty.
  if (f_source_is_manual_tray()) return;
  for (const auto& s : io_sources())
    if (source_pickable(s)) return;
  if (checks_no_chip_inside()) brave_stop(BE_NONERROR, "No input(s) is pickable.");
}

void brave_check_nozzles_disabled() {
  // This one does not wait for empty devices, since without an active nozzle no chip could be
  // taken out of them.
  if (f_count_active_nozzles() == 0) brave_stop(BE_NONERROR, "All nozzle(s) are disabled.");
}

void brave_check_ancillary_empty() {
  const std::shared_ptr<CKio> tray = bnw_ancillary_tray();
  if (tray && tray->Remnant() == 0 && checks_no_chip_inside()) brave_stop(BE_NONERROR, "Ancillary Tray is empty.");
}

void brave_check_device(const std::shared_ptr<CKaDevice>& device) {
  // A bad device that is not in use does not end the run.
  if (!device || device->GetDeviceStatus() != DEVICE_BAD || !device->IsUsed()) return;
  Json::Value payload(Json::objectValue);
  payload["device"] = device->KioTag();
  payload["info"] = device->GetDeviceDescription();
  brave_stop_with(BE_DEVICE, payload);
}
