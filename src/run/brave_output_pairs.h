#pragma once
// The pairing steps of the output road: which nozzle takes the finished chip of which device
// socket, which candidate pairs still have room in the medium their chip goes to, and which of
// them can be picked at one head position. Engine thread only; none of them moves the machine.
#include <array>
#include <memory>
#include <vector>

#include "run/brave_pairing.h"

class CKaDevice;
class CKaNozzle;
class CSlot;

// One output trip: per nozzle the device socket it empties; the first entry is the reference
// the head is positioned for.
using output_plan_t = std::vector<nozzle_slot_pair>;

// The head X and Y at which the entry's nozzle stands over the entry's slot: the slot's point
// less the nozzle's offset.
std::array<double, 2> f_pair_head_position(const nozzle_slot_pair& entry);
// The entries whose chip may come out now (can_unload_to_sink), with one per-medium count kept
// over the whole call, so the room is shared by the plan in its order.
output_plan_t f_output_pairs_with_room(const output_plan_t& plan);
// Fewer than two entries pass whole. Otherwise the entries are listed in one debug record and
// those whose head position lies strictly within multipick_tolerance_x/_y of the first
// entry's are kept, the first included.
output_plan_t f_output_pairs_in_tolerance(const output_plan_t& plan);
// The same filter for pairs of nozzle and input cell, with multipick_in_tolerance_x/_y; its
// record lists each pair with its head X " - " head Y.
std::vector<nozzle_slot_pair> f_input_pairs_in_tolerance(const std::vector<nozzle_slot_pair>& pairs);
// The room filter, then the tolerance filter.
output_plan_t output_admit_pairs(const output_plan_t& plan);
// The first free nozzle in use in head order that may serve the slot (the layout rule when
// automatic_use_layout_compliant is set), or none.
std::shared_ptr<CKaNozzle> f_free_nozzle_for(const std::shared_ptr<CSlot>& slot);
// At most one entry for the device's first finished socket: the model's nozzle chooser, held
// back on code 23 under "S4"/"H4" with every nozzle in use ("next is better?"), else the free
// nozzle for a socket, else, with no chip carried, the first free nozzle in use.
output_plan_t f_output_pairs_for_device(const std::shared_ptr<CKaDevice>& device);
