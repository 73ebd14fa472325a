/*
 * Decides which nozzle fetches a chip from which cell for which socket, and hands each decision
 * straight to the pick. f_in_from_input walks the devices, and f_in_from_input_with_device repeats
 * the same round for one of them: ask the admission, build a plan, cut it to the quotas, check it
 * against the free sockets, pick. Nozzles, sockets and counts are read anew in each round, so a
 * pick must have booked its chips before the next plan is made. An empty plan is also a signal:
 * when it reaches the pick, the exception raised there ends the picking.
 */
#include "run/brave_input_plan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "options/options.h"
#include "run/brave_input_admission.h"
#include "run/brave_input_choosers.h"
#include "run/brave_input_pick.h"
#include "run/brave_walks.h"

namespace {

std::string plan_device_name(const std::shared_ptr<CKaDevice>& device) { return device ? device->KioName() : ""; }

// The device's sockets in name order that are in use and hold no chip.
std::vector<std::shared_ptr<CSlot>> plan_empty_sockets(const std::shared_ptr<CKaDevice>& device) {
  std::vector<std::shared_ptr<CSlot>> out;
  if (!device) return out;
  const slot_map_t sockets = device->GetSlotMap();
  for (const auto& [name, socket] : sockets)
    if (socket && socket->IsUsed() && !socket->Payload()) out.push_back(socket);
  return out;
}

// The entry for the nozzle and the socket, when the nozzle's source offers a cell and no
// carried chip is bound for the socket already.
input_plan_t plan_entry_for(const std::shared_ptr<CKaNozzle>& nozzle, const std::shared_ptr<CSlot>& socket) {
  // An empty result means no match and lets the caller try the next socket. The binding test is
  // needed because a socket looks empty while the chip meant for it still hangs on a nozzle;
  // without it two chips could be sent to one socket.
  if (!nozzle) return {};
  const auto cell = brave_input_cell_for(nozzle);
  if (!cell || f_nozzle_bound_to_socket(socket)) return {};
  return {nozzle_slot_pair{nozzle, cell, socket}};
}

// Takes the first match in the order of the nozzle list. With `layout` false the socket plays no
// part in the choice.
std::shared_ptr<CKaNozzle> plan_free_nozzle(const std::shared_ptr<CSlot>& socket, bool layout) {
  for (const auto& nozzle : ka_nozzles())
    if (nozzle && !nozzle->Payload() && nozzle->IsUsed() && (!layout || nozzle_socket_compliant(socket, nozzle)))
      return nozzle;
  return nullptr;
}

bool plan_dual_source(const std::shared_ptr<CKaDevice>& device) {
  const std::string model = options_get_machine_io_model();
  // All four conditions must hold; an "S4" machine with two used sources but
  // automatic_multipick_in at 1 stays on the single road.
  return (model == "S4" || model == "H4") && options_get_automatic_multipick_in() >= 2 &&
         f_used_sources().size() == 2 && can_we_pick_two_ics_to(device);
}

}  // namespace

namespace brave {

void f_in_from_input() {
  // A copy of the list, so the walk does not depend on changes to it while devices are served.
  const bnw_devices_t devices = io_devices_in_use();
  for (const auto& device : devices) {
    if (!device) continue;
    if (!f_device_placeable(device)) {
      BOT_LOG(debug) << "!f_device_placeable(" << plan_device_name(device) << ")";
      continue;
    }
    if (!can_we_pick_any_ic_to(device)) {
      BOT_LOG(debug) << "!can_we_pick_any_ic_to(" << plan_device_name(device) << ")";
      break;
    }
    f_in_from_input_with_device(device);
    if (device->GetSlotMap().size() > 1) break;
  }
}

void f_in_from_input_with_device(const std::shared_ptr<CKaDevice>& device) {
  if (!device) return;
  // Tested before it is lowered, which gives one round more than there are nozzles: with 2 nozzles
  // it goes 2, 1, 0 and the third round is the last.
  int64_t left = static_cast<int64_t>(ka_nozzles().size());
  for (;;) {
    if (!can_we_pick_any_ic_to(device)) {
      BOT_LOG(debug) << "!can_we_pick_any_ic_to(" << plan_device_name(device) << ")";
      break;
    }
    if (plan_dual_source(device)) {
      // No test for an empty plan on this road: it goes to the pick as it is and raises there.
      f_action_pick_from_input(f_check_plan_sockets(f_cap_plan_by_quota(f_pick_from_dual_input(device))));
    } else {
      input_plan_t plan = f_pick_from_input_1(device);
      if (plan.empty()) {
        BOT_LOG(debug) << "ncs.size() == 0";
        // With chips carried, the loop ends quietly so that they can be placed. With none, the
        // empty plan runs on through the cut and the check to the pick, which raises.
        if (f_count_used_nozzles() > 0) {
          BOT_LOG(warning) << "f_count_active_nozzles() > 0 and ncs.size() == 0";
          break;
        }
      }
      // The cut can empty a plan that held an entry; that plan too goes on to the pick and raises
      // there, even with chips carried.
      plan = f_cap_plan_by_quota(plan);
      if (plan.empty()) BOT_LOG(debug) << "ncs.size() == 0";
      plan = f_check_plan_sockets(plan);
      if (plan.empty()) BOT_LOG(debug) << "ncs.size() == 0";
      f_action_pick_from_input(plan);
    }
    if (f_count_inactive_nozzles() == 0 || !device->IsUsed()) break;
    if (count_open_sockets(device) < 1) break;
    if (!(left > 0)) break;
    --left;
  }
}

input_plan_t f_pick_from_input_1(const std::shared_ptr<CKaDevice>& device) {
  scope_tracer trace("brave::f_pick_from_input_1");
  const auto sockets = plan_empty_sockets(device);
  const nozzle_chooser_fn chooser = f_socket_nozzle_chooser();
  // Each pass tries all sockets before the next pass begins, so a chooser match on the last socket
  // wins over a merely free nozzle on the first. A chooser that offers no nozzle gives an empty
  // entry.
  for (const auto& socket : sockets)
    if (auto plan = plan_entry_for(chooser(socket), socket); !plan.empty()) return plan;
  const bool layout = conf_automatic_use_layout_compliant();
  for (const auto& socket : sockets)
    if (auto plan = plan_entry_for(plan_free_nozzle(socket, layout), socket); !plan.empty()) return plan;
  if (f_count_used_nozzles() > 0) {
    BOT_LOG(warning) << "f_count_active_nozzles() > 0";
    return {};
  }
  // This choice does not depend on the socket, so it is made once for all of them.
  const auto nozzle = first_free_nozzle();
  for (const auto& socket : sockets)
    if (auto plan = plan_entry_for(nozzle, socket); !plan.empty()) return plan;
  BOT_LOG(warning) << "ncs.size() == 0";
  return {};
}

}  // namespace brave

input_plan_t f_pick_from_dual_input(const std::shared_ptr<CKaDevice>& device) {
  const bnw_media_t used = f_used_sources();
  if (used.size() == 2 && !free_sockets_of(device).empty()) {
    // Asked so that a source in trouble speaks up now; the answers are not needed.
    for (const auto& source : used)
      if (source) source->Pick_Current();
  }
  return brave::f_pick_from_input_1(device);
}

input_plan_t f_cap_plan_by_quota(const input_plan_t& plan) {
  std::vector<int64_t> lefts;
  if (conf_automatic_use_project_check()) lefts.push_back(project_left());
  if (conf_automatic_use_session_check()) lefts.push_back(session_left());
  if (conf_automatic_use_job_check()) lefts.push_back(job_left());
  if (lefts.empty()) return plan;
  // 64-bit throughout: a quantity past 2^31 must neither wrap into a wrong cut nor stall.
  const int64_t smallest = *std::min_element(lefts.begin(), lefts.end());
  const int64_t under_way = f_devices_remnant() + static_cast<int64_t>(f_count_used_nozzles());
  // Chips already in devices or on nozzles count against the smallest quota: quotas of 5 and 3
  // with one chip in a device and one on a nozzle leave 3 - 2 = 1. The first branch catches a
  // quota so low that the subtraction would overflow and gives 0.
  const int64_t room = smallest < std::numeric_limits<int64_t>::min() + under_way ? 0 : std::max<int64_t>(smallest - under_way, 0);
  if (room >= static_cast<int64_t>(plan.size())) return plan;
  if (conf_automatic_use_extra_logic_verification()) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR.1"));
  // room is below the plan's size here and never negative, so the range stays inside the plan; 0
  // gives an empty plan.
  return input_plan_t(plan.begin(), plan.begin() + room);
}

input_plan_t f_check_plan_sockets(const input_plan_t& plan) {
  if (ka_nozzles().size() == 1 || options_get_machine_io_model() != "S4" || plan.empty()) return plan;
  const auto& socket = plan.front().socket;
  const auto device = std::dynamic_pointer_cast<CKaDevice>(socket ? socket->GetKio().lock() : nullptr);
  const int32_t free = static_cast<int32_t>(count_free_good_slots(device));
  const int32_t bound = static_cast<int32_t>(f_count_nozzles_to_device(device));
  // A carried chip will still take a socket that counts as free now, so it is subtracted: 2 free
  // and 2 bound leave 0, and a plan of one entry raises.
  if (free - bound < static_cast<int32_t>(plan.size())) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR.2"));
  return plan;
}
