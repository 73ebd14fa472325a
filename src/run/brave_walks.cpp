#include "run/brave_walks.h"

#include <utility>

#include "core/botex.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "head/ka_nozzle.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "records/parcel.h"

namespace {

// The copy every walk works on; an absent medium has no slots.
slot_map_t walk_slots_of(const std::shared_ptr<CKio>& medium) {
  if (!medium) return {};
  return medium->GetSlotMap();
}

bool walk_used_and_empty(const std::shared_ptr<CSlot>& slot) { return slot && slot->IsUsed() && f_slot_empty(slot); }

}  // namespace

std::vector<std::shared_ptr<CSlot>> free_sockets_of(const std::shared_ptr<CKio>& medium) {
  std::vector<std::shared_ptr<CSlot>> free;
  for (const auto& [name, slot] : walk_slots_of(medium))
    if (walk_used_and_empty(slot)) free.push_back(slot);
  return free;
}

int64_t count_free_good_slots(const std::shared_ptr<CKio>& medium) {
  int64_t n = 0;
  for (const auto& [name, slot] : walk_slots_of(medium))
    if (walk_used_and_empty(slot) && !slot->IsBad()) ++n;
  return n;
}

int64_t count_served_sockets(const std::shared_ptr<CKio>& device) {
  const auto sockets = walk_slots_of(device);
  // An empty socket waits for a chip only while both it and its device are in use and the run
  // still takes new chips.
  const bool filling = device && device->IsUsed() && bnw::bnw_semaphore.load() != BNW_STOP;
  int64_t n = 0;
  for (const auto& [name, socket] : sockets) {
    if (!socket) continue;
    if (const auto chip = socket->Payload()) {
      if (chip->status_code() == -1) ++n;
    } else if (!(filling && socket->IsUsed())) {
      ++n;
    }
  }
  return n;
}

int64_t count_open_sockets(const std::shared_ptr<CKio>& device) {
  int64_t n = 0;
  for (const auto& [name, socket] : walk_slots_of(device)) {
    // Asked for every socket, so a carried chip with a broken destination is raised whatever
    // the socket's state.
    const auto bound = f_nozzle_bound_to_socket(socket);
    if (walk_used_and_empty(socket) && !bound) ++n;
  }
  return n;
}

bool can_unload_to_sink(sink_counts_t& counts, const nozzle_slot_pair& entry) {
  const auto chip = entry.slot ? entry.slot->Payload() : nullptr;
  const int32_t code = chip ? chip->status_code() : -1;
  const auto sink = f_sink_for_code(code);
  const int64_t planned = ++counts[sink];
  bool room = true;
  if (std::dynamic_pointer_cast<CManualTray>(sink) || sink->use_iocap_get())
    room = sink->Unoccupied() >= f_count_sink_bound_nozzles(code) + planned;
  const auto& nozzle = entry.nozzle;
  return room && chip && code != -1 && nozzle && f_slot_empty(nozzle) && nozzle->IsUsed();
}

bool device_enabled_p(const std::shared_ptr<CKio>& device) {
  if (!device || !device->IsUsed()) return false;
  // Read in place: looking at the flags raises nothing.
  for (const auto& [name, socket] : std::as_const(*device).GetSlotMap())
    if (socket && socket->IsUsed()) return true;
  return false;
}

std::shared_ptr<CSlot> slot_by_name(const std::shared_ptr<CKio>& medium, const std::string& name) {
  const auto slots = walk_slots_of(medium);
  const auto found = slots.find(name);
  if (found == slots.end() || !found->second) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC BUG.1"));
  return found->second;
}
