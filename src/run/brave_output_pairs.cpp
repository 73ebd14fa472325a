/*
 * Decides which free nozzle empties which finished socket and cuts candidate plans down to what
 * one trip can do. For a single device the choice falls through three steps: the model's chooser,
 * a free nozzle that suits the socket, and last a free nozzle without regard to layout. Larger
 * plans go through the room and tolerance filters, and input pairs share the tolerance filter with
 * limits and a listing of their own.
 */
#include "run/brave_output_pairs.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "config/config.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "device/ka_device.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "run/brave_input_admission.h"
#include "run/brave_input_choosers.h"
#include "run/brave_walks.h"

namespace {

bool out_nozzle_free(const std::shared_ptr<CKaNozzle>& nozzle) {
  return nozzle && !nozzle->Payload() && nozzle->IsUsed();
}

// The device's sockets in name order that hold a chip with a result.
std::vector<std::shared_ptr<CSlot>> out_finished_sockets(const std::shared_ptr<CKaDevice>& device) {
  std::vector<std::shared_ptr<CSlot>> out;
  if (!device) return out;
  const slot_map_t sockets = device->GetSlotMap();
  for (const auto& [name, slot] : sockets) {
    // A null slot or one that is no CSocket gives a null cast and is passed over; a last result of
    // -1 means the chip does not count as finished.
    const auto socket = std::dynamic_pointer_cast<CSocket>(slot);
    if (socket && socket->Payload() && socket->last_result() != -1) out.push_back(slot);
  }
  return out;
}

}  // namespace

std::array<double, 2> f_pair_head_position(const nozzle_slot_pair& entry) {
  // With the slot at X 120 and a nozzle offset of 30, the head goes to 90. Pairs that give the
  // same head position can be picked together.
  const auto& offset = entry.nozzle->offset_slot();
  return {entry.slot->x() - offset.x(), entry.slot->y() - offset.y()};
}

output_plan_t f_output_pairs_with_room(const output_plan_t& plan) {
  sink_counts_t counts;
  output_plan_t kept;
  for (const auto& entry : plan)
    if (can_unload_to_sink(counts, entry)) kept.push_back(entry);
  return kept;
}

namespace {

// The one tolerance filter of both roads: the pairs (listed in one debug record under the
// header, each by `list`) whose head position lies strictly within the tolerances of the
// first pair's, the first included, in their order. Fewer than two pairs pass whole, unlogged.
template <typename List>
std::vector<nozzle_slot_pair> pairs_within(const std::vector<nozzle_slot_pair>& pairs, const char* header,
                                           const List& list, double tolerance_x, double tolerance_y) {
  if (pairs.size() < 2) return pairs;
  std::ostringstream text;
  text << header << "\n";
  for (const auto& entry : pairs) list(text, entry);
  BOT_LOG(debug) << text.str();
  const auto reference = f_pair_head_position(pairs.front());
  std::vector<nozzle_slot_pair> kept;
  for (const auto& entry : pairs) {
    const auto here = f_pair_head_position(entry);
    // Each pair is compared with the first one, not with its neighbour, so small differences do
    // not add up along the plan. With a reference X of 90 and a tolerance of 0.5, a pair at 90.4
    // stays and one at 90.5 goes.
    if (std::fabs(here[0] - reference[0]) < tolerance_x && std::fabs(here[1] - reference[1]) < tolerance_y)
      kept.push_back(entry);
  }
  return kept;
}

}  // namespace

output_plan_t f_output_pairs_in_tolerance(const output_plan_t& plan) {
  return pairs_within(
      plan, "dumping nozzle socket pairs:",
      [](std::ostream& out, const nozzle_slot_pair& entry) {
        out << entry.nozzle->index() << " <--> " << entry.slot->GetSlotName();
      },
      options_get_multipick_tolerance_x(), options_get_multipick_tolerance_y());
}

std::vector<nozzle_slot_pair> f_input_pairs_in_tolerance(const std::vector<nozzle_slot_pair>& pairs) {
  return pairs_within(
      pairs, "dumping nozzle slot pairs:",
      [](std::ostream& out, const nozzle_slot_pair& entry) {
        const auto at = f_pair_head_position(entry);
        out << entry.nozzle->index() << " <--> " << entry.slot->GetSlotName() << at[0] << " - " << at[1] << "\n";
      },
      options_get_multipick_in_tolerance_x(), options_get_multipick_in_tolerance_y());
}

output_plan_t output_admit_pairs(const output_plan_t& plan) {
  // The order matters: the other way round, a first pair without room would serve as the reference
  // and then be dropped, leaving pairs chosen around a position that is no longer in the plan.
  return f_output_pairs_in_tolerance(f_output_pairs_with_room(plan));
}

std::shared_ptr<CKaNozzle> f_free_nozzle_for(const std::shared_ptr<CSlot>& slot) {
  const bool layout = conf_automatic_use_layout_compliant();
  for (const auto& nozzle : ka_nozzles())
    if (out_nozzle_free(nozzle) && (!layout || nozzle_socket_compliant(slot, nozzle))) return nozzle;
  return nullptr;
}

output_plan_t f_output_pairs_for_device(const std::shared_ptr<CKaDevice>& device) {
  const auto finished = out_finished_sockets(device);
  const auto chooser = f_socket_nozzle_chooser();
  // The chooser is tried on the finished sockets before the general rule is tried on one, so a
  // later socket it accepts wins over an earlier one it refuses.
  for (const auto& socket : finished)
    if (auto nozzle = chooser(socket)) return {nozzle_slot_pair{nozzle, socket, nullptr}};

  const std::string model = options_get_machine_io_model();
  const auto nozzles = ka_nozzles();
  // A null nozzle counts as not in use, so one such entry turns the hold-back off.
  const bool every_in_use =
      std::all_of(nozzles.begin(), nozzles.end(), [](const auto& n) { return n && n->IsUsed(); });
  if (machine_code() == 23 && (model == "S4" || model == "H4") && every_in_use) {
    BOT_LOG(debug) << "next is better?";
    return {};
  }
  for (const auto& socket : finished)
    if (auto nozzle = f_free_nozzle_for(socket)) return {nozzle_slot_pair{nozzle, socket, nullptr}};

  const bool none_carried =
      std::none_of(nozzles.begin(), nozzles.end(), [](const auto& n) { return n && n->Payload(); });
  // This last resort ignores the layout rule. With that rule off, the loop above would already
  // have paired the first finished socket with a free nozzle, so this step matters when layout
  // refused the pairings.
  if (!finished.empty() && none_carried)
    for (const auto& nozzle : nozzles)
      if (out_nozzle_free(nozzle)) return {nozzle_slot_pair{nozzle, finished.front(), nullptr}};
  return {};
}
