// The engine's status snapshot (declared with the height correction in bnw_everest.h).
#include <memory>
#include <optional>
#include <string>

#include "device/ka_device.h"
#include "engine/bnw.h"
#include "engine/bnw_everest.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"

namespace {

// Codes outside 0 to 3 become "N/A", so an unexpected status never fails the snapshot.
const char* status_device_text(int status) {
  switch (status) {
    case 0: return "Bad";
    case 1: return "Running";
    case 2: return "Ready";
    case 3: return "Done";
    default: return "N/A";
  }
}

// "active", "used" (the stored flag) and, while the slot holds a chip, "payload".
Json::Value status_slot(CSlot& slot) {
  Json::Value v(Json::objectValue);
  // The parcel is fetched once, so that "active" and the payload fields describe the same chip
  // even if the slot changes meanwhile.
  const auto parcel = slot.Payload();
  v["active"] = parcel != nullptr;
  v["used"] = slot.Used();
  if (parcel) {
    v["payload"]["id"] = Json::Int64(parcel->id());
    v["payload"]["code"] = parcel->status_code();
  }
  return v;
}

// The values come from separate calls with no lock held across them, so during a run the remnant
// and the free count may stem from slightly different moments.
Json::Value status_counts(CKio& medium) {
  Json::Value v(Json::objectValue);
  v["used"] = medium.Used();
  v["remnant"] = medium.Remnant();
  v["unoccupied"] = medium.Unoccupied();
  v["iocap"] = medium.iocap_get();
  v["use_iocap"] = medium.use_iocap_get();
  return v;
}

Json::Value status_tray(CManualTray& tray) {
  Json::Value v = status_counts(tray);
  v["row"] = tray.Row();
  v["col"] = tray.Col();
  return v;
}

// The counts and one slot object per cell; a tube output's cells also say "out": 0.
Json::Value status_with_cells(CKio& medium, bool tube_output) {
  Json::Value v = status_counts(medium);
  const slot_map_t cells = medium.GetSlotMap();
  // Cells are stored beside the counts in the same object, so a cell named like a count, such as
  // "used", would replace it. Null cells are left out.
  for (const auto& [name, cell] : cells) {
    if (!cell) continue;
    Json::Value c = status_slot(*cell);
    if (tube_output) c["out"] = 0;
    v[name] = c;
  }
  return v;
}

Json::Value status_device(CKaDevice& device) {
  Json::Value v(Json::objectValue);
  v["status"] = status_device_text(device.GetDeviceStatus());
  v["used"] = device.Used();
  const slot_map_t sockets = device.GetSlotMap();
  for (const auto& [name, slot] : sockets) {
    if (!slot) continue;
    Json::Value s = status_slot(*slot);
    // Only a slot that really is a socket has test counters; another kind of slot in the map keeps
    // just the common fields.
    if (const auto* socket = dynamic_cast<const CSocket*>(slot.get())) {
      s["pass"] = socket->pass_count();
      s["fail"] = socket->fail_count();
      s["fail_in_row"] = socket->fail_in_row();
      s["last_result"] = socket->last_result();
    }
    v[name] = s;
  }
  return v;
}

// A record taken as one copy under its own mutex (the *_current getters hand out copies).
template <class Info>
void status_record(Json::Value& out, const char* key, const std::optional<Info>& record) {
  // Without a record the key is left out altogether and not written as null, so readers must test
  // for its presence.
  if (!record) return;
  Json::Value v(Json::objectValue);
  v["info"] = record->info;
  v["rowid"] = Json::Int64(record->rowid);
  v["pass"] = Json::Int64(record->pass);
  v["fail"] = Json::Int64(record->fail);
  v["used"] = Json::Int64(record->used);
  v["qty"]["qty"] = Json::Int64(record->qty.qty);
  v["qty"]["ctrl"] = static_cast<int>(record->qty.ctrl);
  out[key] = v;
}

}  // namespace

// Builds one flat object keyed by the parts' own tags and names, where a later part with the same
// key replaces an earlier one. Parts the machine lacks are simply absent. The record keys and
// "status" are written last and so win over a part of the same name.
Json::Value bnw_status_json() {
  Json::Value out(Json::objectValue);
  for (const auto& [site, device] : ka_devices())
    if (device) out[device->KioTag()] = status_device(*device);
  for (const auto& nozzle : ka_nozzles())
    if (nozzle) out[nozzle->GetSlotName()] = status_slot(*nozzle);
  for (const auto& tray : ka_trashtrays())
    if (tray) out[tray->KioTag()] = status_tray(*tray);
  if (const auto tray = ka_tray()) out[tray->KioTag()] = status_tray(*tray);
  // The array holds shared pointers to the common base, which lets one loop serve the different
  // media and keeps them alive until it is done.
  const std::shared_ptr<CKio> with_cells[] = {ka_reelin1(), ka_reelin2(), ka_reelout(), ka_tubein()};
  for (const auto& medium : with_cells)
    if (medium) out[medium->KioTag()] = status_with_cells(*medium, false);
  if (const auto tube = ka_tubeout()) out[tube->KioTag()] = status_with_cells(*tube, true);
  status_record(out, "job", job_current());
  status_record(out, "project", project_current());
  status_record(out, "session", session_current());
  // Unlike the "status" text inside a device's entry, this one is the engine's answer to whether
  // it is held elsewhere.
  out["status"] = bnw_engine_held_elsewhere();
  return out;
}
