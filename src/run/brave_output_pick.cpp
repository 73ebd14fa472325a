/*
 * Carries out one unload trip: the travel over the sockets, a common pick, then the bookkeeping
 * that moves each raised chip from its socket to its nozzle. The first plan entry governs the
 * trip, giving the travel target, the pick height and the zero point for the offsets. The entries
 * must belong to one device, since only the reference's device is joined and told about the cells.
 * Failed picks come back as nozzle indexes, which decide what gets booked.
 */
#include "run/brave_output_pick.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/utils.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_slot.h"
#include "media/kio.h"
#include "options/options.h"
#include "records/parcel.h"
#include "records/waiting_info.h"
#include "run/brave_input_pick.h"
#include "run/brave_services.h"

namespace {

// The medium is reached through a weak link, so the lock can fail even for a valid socket; that
// and a null socket raise BE_GENERIC.
std::shared_ptr<CKio> out_device_of(const std::shared_ptr<CSlot>& socket) {
  auto device = socket ? socket->GetKio().lock() : nullptr;
  if (!device) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("device"));
  return device;
}

}  // namespace

ka_point_t output_multipick_offset(const std::string& device_name, const CSlot& socket, const CSlot& nozzle,
                                   const CSlot& socket0, const CSlot& nozzle0, int64_t chip_id) {
  const double dsx = socket.x() - socket0.x(), dsy = socket.y() - socket0.y(), dsz = socket.z() - socket0.z();
  const double dnx = nozzle.x() - nozzle0.x(), dny = nozzle.y() - nozzle0.y(), dnz = nozzle.z() - nozzle0.z();
  // In X and Y the two differences are added, in Z the nozzle's is subtracted. Sockets 30 apart
  // with nozzle points -29.5 apart leave 0.5 in X; height differences of 2 and 0.5 leave 1.5.
  const ka_point_t offset(dsx + dnx, dsy + dny, dsz - dnz);
  BOT_LOG(trace) << fmt::format("{} ", device_name)
                 << fmt::format("sockets [{} - {}] offset: ({:.2f}, {:.2f})", socket.GetSlotName(),
                                socket0.GetSlotName(), -dsx, dsy)
                 << "; "
                 << fmt::format("nozzles [{} - {}] offset: ({:.2f}, {:.2f})", nozzle.GetSlotName(),
                                nozzle0.GetSlotName(), dnx, -dny)
                 << "> " << fmt::format("offset ({:.2f}, {:.2f})", offset.x(), offset.y());
  BOT_LOG(trace) << fmt::format("{}, parcel: {}, output offset: ({}, {})", nozzle.GetSlotName(), chip_id, offset.x(),
                                offset.y());
  return offset;
}

void output_nozzleto_socket(const output_plan_t& plan) {
  if (plan.empty()) return;
  const auto& first = plan.front();
  const double point[2] = {first.slot->x(), first.slot->y()};
  // The turns run during the travel and are only awaited after it.
  for (const auto& nozzle : ka_nozzles())
    if (nozzle) nozzle->rotate_to(0.0);
  brave_checkpoint("output_nozzleto_socket+");
  ka_head_required()->NozzleXYTo(point, first.nozzle->index(), triplet_t{1.0, 1.0, 1.0}, 1);
  brave_checkpoint("output_nozzleto_socket-");
  // Only the planned nozzles are awaited; the others may still be turning when this returns.
  for (const auto& entry : plan) nozzle_rotate_to(entry.nozzle, 0.0);
}

void output_pickfrom_socket(const output_plan_t& plan) {
  if (plan.empty()) return;
  const auto& reference = plan.front();
  const auto medium = out_device_of(reference.slot);
  const std::string name = medium->KioName();
  const auto head = ka_head_required();
  const double z = reference.slot->z();

  std::vector<int> nozzles;
  for (const auto& entry : plan) nozzles.push_back(entry.nozzle->index());
  std::vector<int> failed;

  const auto device = std::dynamic_pointer_cast<CKaDevice>(medium);
  // The join comes before the cell calls and the head movement, so a timeout leaves the sockets
  // and their records as they were.
  if (device && !device->Timed_Join()) {
    Json::Value payload(Json::objectValue);
    payload["device"] = name;
    payload["info"] = "Timedout while doing cleaning;";
    BOTEX_THROW(BE_DEVICE, payload);
  }
  // Begin and end are reported for every planned cell, picked or not; AfterCellPick follows just
  // for those that came up.
  for (const auto& entry : plan) medium->BeginCellPick(entry.nozzle->index(), entry.slot->GetSlotName());
  brave_checkpoint("output_pickfrom_socket+");
  head->PickFromSocket(z + options_get_motion_pp_pick_gap_at_socket(), nozzles, failed);
  brave_checkpoint("output_pickfrom_socket-");
  for (const auto& entry : plan) medium->EndCellPick(entry.nozzle->index(), entry.slot->GetSlotName());

  brave_checkpoint("output_pickfrom_socket/s+");
  // In a trip with several entries a failed nozzle raises nothing here: its entry is skipped below
  // and its chip stays booked on the socket.
  if (plan.size() == 1 && failed.size() == 1) {
    if (options_get_auto_skip_failed_socket()) {
      reference.slot->MarkBad(true);
    } else {
      BOT_LOG(error) << "Nozzle: " << failed.front();
      Json::Value payload(Json::objectValue);
      payload["nozzle"] = failed.front();
      payload["slot"] = reference.slot->GetSlotName();
      payload["io"] = medium->KioTag();
      BOTEX_THROW(BE_SENSOR, payload);
    }
  }
  for (const auto& entry : plan) {
    const int index = entry.nozzle->index();
    if (std::find(failed.begin(), failed.end(), index) != failed.end()) continue;
    medium->AfterCellPick(index, entry.slot->GetSlotName());
    const auto chip = entry.slot->Payload();
    // An entry whose socket field is null fails the cast, so this step runs just for pairs that
    // name a CSlot_p.
    if (chip && std::dynamic_pointer_cast<CSlot_p>(entry.socket)) {
      waiting_info_done(chip->get_embed());
      chip->set_dest_slot(entry.socket->node_name());
    }
    // The reference chip is the zero point, so its own offset is not written here.
    if (chip && entry.slot != reference.slot)
      chip->set_offset(output_multipick_offset(name, *entry.slot, *entry.nozzle, *reference.slot,
                                               *reference.nozzle, chip->id()));
    slot_move_payload(*entry.slot, *entry.nozzle);
  }
  brave_checkpoint("output_pickfrom_socket/s-");
}

void output_pick_pairs(const output_plan_t& plan) {
  if (plan.empty()) return;
  // The pick is given a height but no X or Y, so it relies on the head already standing over the
  // first socket.
  output_nozzleto_socket(plan);
  output_pickfrom_socket(plan);
}
