/*
 * Keeps one process-wide entry per machine part behind free getters and setters, and chooses the
 * classes for a machine code. CKaAvatar::Create fills most entries, the other lifecycle steps
 * fetch the parts through the getters, and Release empties most of them again. The entries are
 * independent, so several getter calls in a row give no common snapshot of the machine. The two
 * factories at work here, for clamps and for the instance itself, read the model table and store
 * nothing in the registry: their callers do that.
 */
#include "machine/ka_avatar.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/botex.h"
#include "core/machine_models.h"
#include "core/shared_slot.h"
#include "machine/ka_avatar_tq02.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "config/cpk_mark.h"
#include "device/ka_device.h"
#include "media/ka_stations.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/ka_alarm.h"
#include "media/kio_manual_tray.h"
#include "motion/ka_clamp.h"
#include "motion/ka_clamp_03.h"
#include "motion/ka_clamp_05.h"
#include "motion/ka_clamp_05e.h"
#include "options/kio_mode.h"
#include "options/options.h"
#include "vision/ka_vp.h"

namespace {

// A getter's copy counts as a holder, and Release expects the entry to be the last one for most
// parts. It takes a copy itself, so an unshared part shows a use count of 2, less 1 for that copy;
// a copy kept elsewhere makes it 3 and gets logged.
registry_slot<CKaHead> g_head;
registry_slot<CKaCamera> g_carried_camera;
registry_slot<CKaCamera> g_fixed_camera;
registry_slot<CKaVision> g_vision;
registry_slot<CProcQueue> g_procqueue;
registry_slot<CManualTray> g_tray;
registry_slot<CManualTray> g_ancillary_tray;
registry_slot<CKaFixer> g_fixer;
registry_slot<CKaGateguard> g_gateguard;
registry_slot<CBotAlarm> g_alarm;
registry_slot<CTapeIn> g_reelin1;
registry_slot<CTapeIn> g_reelin2;
registry_slot<CTapeOut> g_reelout;
registry_slot<CTubeIn> g_tubein;
registry_slot<CTubeOut> g_tubeout;
registry_slot<CCpkMark> g_cpk_mark;
registry_slot<CKaAvatar> g_avatar;

using nozzle_list = std::vector<std::shared_ptr<CKaNozzle>>;
using clamp_map = std::map<std::string, std::shared_ptr<CKaClamp>>;
using device_map = std::map<std::string, std::shared_ptr<CKaDevice>>;
using trashtray_list = std::vector<std::shared_ptr<CTrashTray>>;

// Editing the container a getter returned leaves the entry as it was until the result is set back.
// Two threads doing get, edit and set could lose one of the edits; the update functions make the
// change in one step.
registry_container<nozzle_list> g_nozzles;
registry_container<clamp_map> g_clamps;
registry_container<device_map> g_devices;
registry_container<trashtray_list> g_trashtrays;

}  // namespace

std::shared_ptr<CKaHead> ka_head() { return g_head.get(); }
std::shared_ptr<CKaHead> ka_head_required() {
  // The copy that is tested is the copy that is returned, so an entry emptied in between cannot
  // turn the result null.
  auto head = ka_head();
  if (!head) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_head"));
  return head;
}
void ka_head_set(std::shared_ptr<CKaHead> head) { g_head.set(std::move(head)); }

std::vector<std::shared_ptr<CKaNozzle>> ka_nozzles() { return g_nozzles.get(); }
void ka_nozzles_set(std::vector<std::shared_ptr<CKaNozzle>> nozzles) { g_nozzles.set(std::move(nozzles)); }
void ka_nozzles_update(const std::function<void(nozzle_list&)>& change) { g_nozzles.update(change); }

std::shared_ptr<CKaVision> ka_vision() { return g_vision.get(); }
void ka_vision_set(std::shared_ptr<CKaVision> vision) { g_vision.set(std::move(vision)); }

std::shared_ptr<CProcQueue> ka_procqueue() { return g_procqueue.get(); }
void ka_procqueue_set(std::shared_ptr<CProcQueue> queue) { g_procqueue.set(std::move(queue)); }

std::shared_ptr<CManualTray> ka_tray() { return g_tray.get(); }
void ka_tray_set(std::shared_ptr<CManualTray> tray) { g_tray.set(std::move(tray)); }

std::shared_ptr<CManualTray> ka_ancillary_tray() { return g_ancillary_tray.get(); }
void ka_ancillary_tray_set(std::shared_ptr<CManualTray> tray) { g_ancillary_tray.set(std::move(tray)); }

// The low 16 bits select the input medium and the high 16 bits the output medium. Changing the
// option after the build changes this value but not the media parts already made.
uint32_t ka_machine_io_mode() { return kio_mode_parse(options_get_machine_io()); }

std::shared_ptr<CKaCamera> ka_carried_camera() { return g_carried_camera.get(); }
void ka_carried_camera_set(std::shared_ptr<CKaCamera> camera) { g_carried_camera.set(std::move(camera)); }

std::shared_ptr<CKaCamera> ka_fixed_camera() { return g_fixed_camera.get(); }
void ka_fixed_camera_set(std::shared_ptr<CKaCamera> camera) { g_fixed_camera.set(std::move(camera)); }

std::shared_ptr<CKaFixer> ka_fixer() { return g_fixer.get(); }
void ka_fixer_set(std::shared_ptr<CKaFixer> fixer) { g_fixer.set(std::move(fixer)); }

std::shared_ptr<CKaGateguard> ka_gateguard() { return g_gateguard.get(); }
void ka_gateguard_set(std::shared_ptr<CKaGateguard> gateguard) { g_gateguard.set(std::move(gateguard)); }

std::map<std::string, std::shared_ptr<CKaClamp>> ka_clamps() { return g_clamps.get(); }
void ka_clamps_set(std::map<std::string, std::shared_ptr<CKaClamp>> clamps) { g_clamps.set(std::move(clamps)); }

std::span<const char* const> ka_sites() {
  // Static storage keeps the returned span valid for the whole process. The order decides which
  // sites a smaller machine has: clamps and devices both take names from the front, so a count of
  // 4 means A1, A2, B1 and B2.
  static const char* const sites[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};
  return sites;
}

std::map<std::string, std::shared_ptr<CKaClamp>> ka_clamps_make(int machine_code) {
  const auto sites = ka_sites();
  std::map<std::string, std::shared_ptr<CKaClamp>> clamps;
  // The count may be at most the number of site names. With 2 it makes "A1" named "Clamp_A1" and
  // "A2" named "Clamp_A2". Each maker returns its own clamp type, which converts to the base
  // pointer on assignment.
  auto add = [&](int count, auto make) {
    for (int i = 0; i < count; ++i) clamps[sites[i]] = make(std::string("Clamp_") + sites[i]);
  };
  const model_row* model = model_row_of(machine_code);
  // An unknown code gives an empty map rather than an error.
  if (!model) return clamps;
  switch (model->clamps) {
    case clamp_kind::plc_text:
      add(model->sites, [](const std::string& n) { return std::make_shared<CKaClamp_05>(n); });
      break;
    // CKaAvatar::Open tests for this same kind and writes a line feed to the PLC link before it
    // connects the clamps.
    case clamp_kind::plc_relay:
      add(model->sites, [](const std::string& n) { return std::make_shared<CKaClamp_03>(n); });
      break;
    case clamp_kind::card_output:
      add(model->sites, [](const std::string& n) { return std::make_shared<CKaClamp_05e>(n); });
      break;
    case clamp_kind::none:
      break;
  }
  return clamps;
}

std::shared_ptr<CBotAlarm> ka_alarm() { return g_alarm.get(); }
void ka_alarm_set(std::shared_ptr<CBotAlarm> alarm) { g_alarm.set(std::move(alarm)); }

std::map<std::string, std::shared_ptr<CKaDevice>> ka_devices() { return g_devices.get(); }
void ka_devices_set(std::map<std::string, std::shared_ptr<CKaDevice>> devices) {
  g_devices.set(std::move(devices));
}
void ka_devices_update(const std::function<void(std::map<std::string, std::shared_ptr<CKaDevice>>&)>& change) {
  g_devices.update(change);
}

std::vector<std::shared_ptr<CTrashTray>> ka_trashtrays() { return g_trashtrays.get(); }
void ka_trashtrays_set(std::vector<std::shared_ptr<CTrashTray>> trays) { g_trashtrays.set(std::move(trays)); }
void ka_trashtrays_update(const std::function<void(trashtray_list&)>& change) { g_trashtrays.update(change); }

std::shared_ptr<CTapeIn> ka_reelin1() { return g_reelin1.get(); }
void ka_reelin1_set(std::shared_ptr<CTapeIn> tape) { g_reelin1.set(std::move(tape)); }
std::shared_ptr<CTapeIn> ka_reelin2() { return g_reelin2.get(); }
void ka_reelin2_set(std::shared_ptr<CTapeIn> tape) { g_reelin2.set(std::move(tape)); }
std::shared_ptr<CTapeOut> ka_reelout() { return g_reelout.get(); }
void ka_reelout_set(std::shared_ptr<CTapeOut> tape) { g_reelout.set(std::move(tape)); }
std::shared_ptr<CTubeIn> ka_tubein() { return g_tubein.get(); }
void ka_tubein_set(std::shared_ptr<CTubeIn> tube) { g_tubein.set(std::move(tube)); }
std::shared_ptr<CTubeOut> ka_tubeout() { return g_tubeout.get(); }
void ka_tubeout_set(std::shared_ptr<CTubeOut> tube) { g_tubeout.set(std::move(tube)); }

std::shared_ptr<CCpkMark> ka_cpk_mark() { return g_cpk_mark.get(); }
void ka_cpk_mark_set(std::shared_ptr<CCpkMark> mark) { g_cpk_mark.set(std::move(mark)); }

std::shared_ptr<CKaAvatar> ka_avatar() { return g_avatar.get(); }
// The instance does not own the parts, so clearing this entry releases none of them; Release has
// to run first.
void ka_avatar_set(std::shared_ptr<CKaAvatar> avatar) { g_avatar.set(std::move(avatar)); }

namespace {
std::mutex avatar_make_mutex;
std::function<std::shared_ptr<CKaAvatar>(int)> avatar_make_replacement;
}  // namespace

void ka_avatar_make_override(std::function<std::shared_ptr<CKaAvatar>(int machine_code)> make) {
  std::lock_guard<std::mutex> lock(avatar_make_mutex);
  avatar_make_replacement = std::move(make);
}

// The catalogue says which models the variant builds.
std::shared_ptr<CKaAvatar> ka_avatar_make(int machine_code) {
  // The function is copied under the mutex and called after it is let go. A replacement may thus
  // take its time or set another override without blocking on this mutex, and a swap meanwhile
  // does not destroy the function being run.
  std::function<std::shared_ptr<CKaAvatar>(int)> replacement;
  {
    std::lock_guard<std::mutex> lock(avatar_make_mutex);
    replacement = avatar_make_replacement;
  }
  // The replacement comes before the table lookup, so it also answers for unknown codes, and its
  // result is passed on unchecked.
  if (replacement) return replacement(machine_code);
  const model_row* model = model_row_of(machine_code);
  // An unknown code falls through to the base class, whose Create then finds no model row and
  // makes no nozzles, clamps or devices, but still makes the head, alarm, cameras and vision.
  if (model && model->variant_build) return std::make_shared<CKaAvatar_brellund>();
  return std::make_shared<CKaAvatar>();
}
