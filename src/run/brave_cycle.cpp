#include "run/brave_cycle.h"

#include <string>
#include <utility>

#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "engine/bnw_lists.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_slot.h"
#include "media/ka_socket.h"
#include "media/kio.h"
#include "options/options.h"
#include "run/bnw_automatic.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"

namespace {

constexpr int kDeviceRunning = 1;

// A copy of the medium's slots, taken once, walked in name order: for walks whose steps raise
// events, whose handlers may change the medium.
slot_map_t slots_of(CKio& medium) { return medium.GetSlotMap(); }

// The slots read in place: taking over the flags raises nothing, and the run refreshes every
// medium's slots at each pass.
void sync_used_with_slots(CKio& medium) {
  medium.Sync_Used();
  for (const auto& [name, slot] : std::as_const(medium).GetSlotMap())
    if (slot) slot->Sync_Used();
}

}  // namespace

void brave_media_refresh() {
  const auto devices = io_devices();
  for (const auto& d : devices)
    if (d && d->GetDeviceStatus() != kDeviceRunning)
      for (const auto& [name, slot] : std::as_const(*d).GetSlotMap())
        if (slot) slot->Sync_Bad();
  // The status read again: a device that started meanwhile keeps its flags until it stops.
  for (const auto& d : devices)
    if (d && d->GetDeviceStatus() != kDeviceRunning) sync_used_with_slots(*d);
  for (const auto& m : io_sinks())
    if (m) sync_used_with_slots(*m);
  for (const auto& m : io_sources())
    if (m) sync_used_with_slots(*m);
  for (const auto& n : ka_nozzles())
    if (n) n->Sync_Used();
}

void brave_fail_in_row_limits() {
  const int32_t global = global_fail_in_row.load();
  const int32_t global_max = options_get_automatic_global_device_max_fail_in_row();
  if (global >= global_max)
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Found fail(s) in row globally reaches {1}.", global_max)));

  const int32_t socket_max = options_get_automatic_device_max_fail_in_row();
  // Every device of the machine, also those the run does not work with.
  for (const auto& [site, device] : ka_devices()) {
    if (!device) continue;
    for (const auto& [name, slot] : slots_of(*device)) {
      auto socket = std::dynamic_pointer_cast<CSocket>(slot);
      if (!socket) continue;
      const int32_t n = socket->fail_in_row();
      if (n < socket_max) continue;
      socket->Use(false);
      socket->set_state(7);
      if (options_get_automatic_stop_at_device_max_fail_in_row())
        BOTEX_THROW(BE_GENERIC,
                    botex_info_json(translate_text("Found fail(s) in row with socket ({1}/{2})", device->KioName(),
                                                   socket->GetSlotName()) +
                                    " [" + std::to_string(n) + " >= " + std::to_string(socket_max) + "]."));
      BOT_LOG(warning) << device->KioName() << " Disable " << socket->GetSlotName();
    }
  }
}

void brave_raise_deferred_errors() {
  if (brave_deferred_errors.empty()) return;
  std::string text = "Found error(s) during last operation:\n";
  for (const auto& e : brave_deferred_errors) text += "\n" + e;
  brave_deferred_errors.clear();
  BOTEX_THROW(BE_GENERIC, botex_info_json(text));
}

void brave_cycle_pass() {
  handover_point(nullptr);
  brave_media_refresh();
  const brave_seams_t& seams = brave_seams();
  for (const auto& check : seams.checks)
    if (check.run) check.run();
  for (const auto& d : io_devices())
    if (seams.check_device) seams.check_device(d);
  // The previous step's timings, written after the checks so an ending pass writes none.
  if (brave_checkpoint_enabled.load()) brave_checkpoint_csv();
  brave_checkpoints.clear();
  brave_checkpoint("swing+");
  if (seams.swing) seams.swing();
  brave_checkpoint("swing-");
  brave_fail_in_row_limits();
  brave_raise_deferred_errors();
}

void brave_cycle() {
  for (;;) brave_cycle_pass();
}
