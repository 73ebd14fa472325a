/*
 * Builds the slots of the two fixed stations from lists of names and reads their stored positions.
 * Each conf_load replaces the whole set.
 */
#include "media/ka_stations.h"

#include "media/device_layouts.h"
#include "options/options.h"

double CKaStation::z_limit() { return 0.0; }
double CKaStation::z_place_wait() { return 0.0; }
double CKaStation::z_pick_wait() { return 0.0; }
double CKaStation::z_place_gap() { return 0.0; }
double CKaStation::z_pick_gap() { return 0.0; }
double CKaStation::Pick_Angle() { return 0.0; }
double CKaStation::Place_Angle() { return 0.0; }

// Needs the station to be owned by a shared_ptr already, because each slot takes its owner from
// shared_from_this; a constructor therefore cannot call it.
void CKaStation::load_slots(const std::vector<std::string>& names) {
  for (auto& entry : slot_map_) entry.second.reset();
  slot_map_.clear();
  for (const auto& name : names)
    if (slot_map_.count(name) == 0) slot_map_[name] = std::make_shared<CSlot_p>(shared_from_this(), name);
  for (auto& entry : slot_map_) entry.second->load_from_db();
}

CKaFixer::CKaFixer() : CKaStation("Fixer", "Fixer") {}

// The layout is read at each call, so a changed option takes effect at the next load.
void CKaFixer::conf_load() { load_slots(device_layout_sockets(options_get_machine_io_model())); }

CKaGateguard::CKaGateguard() : CKaStation("Gateguard", "Gateguard") {}

void CKaGateguard::conf_load() { load_slots({"checkpoint"}); }
