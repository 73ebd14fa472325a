#pragma once
// The multi-nozzle trip planners of the output road: for the 4-socket ("S4") and the 8-socket
// ("M8") layouts, fixed patterns of nozzle positions and socket names tried in order, each
// against the state the previous trips left. A pattern whose nozzles are all free and whose
// sockets all hold a chip and are in use becomes a plan; the plan goes through the room and
// tolerance filters and what is left is handed to the trip. Engine thread only.
#include <functional>
#include <memory>
#include <vector>

#include "run/brave_output_pairs.h"

class CKaDevice;

// Carries out one filtered plan (nozzles over the sockets, then the pick); handed nothing for
// a plan the filters emptied.
using output_trip_fn = std::function<void(const output_plan_t&)>;

// One pattern: nozzle positions and socket names, paired in order.
struct output_pattern_t {
  std::vector<size_t> nozzles;
  std::vector<const char*> sockets;
};

// The patterns the machine's planner tries for a device under the current machine_io_model
// and automatic_multipick, in order; empty when the machine has no planner or the settings
// rule multi-nozzle trips out.
std::vector<output_pattern_t> output_patterns_s4();
std::vector<output_pattern_t> output_patterns_m8();

// Tests the pattern's nozzles (free, in use), then its sockets (each looked up by name only
// when every test before it passed: holds a chip, in use) and runs the admitted plan with the
// trip. A position past the head's nozzle list fails its nozzle test; a socket name the
// device lacks raises slot_by_name's "LOGIC BUG.1".
void output_pattern_step(const std::shared_ptr<CKaDevice>& device, const output_pattern_t& pattern,
                         const output_trip_fn& trip);

// The "S4" and the "M8" planners: every pattern of the planner in turn.
void plan_unload_s4(const std::shared_ptr<CKaDevice>& device, const output_trip_fn& trip);
void plan_unload_m8(const std::shared_ptr<CKaDevice>& device, const output_trip_fn& trip);
// The same with the real trip, output_pick_pairs.
void plan_unload_s4(const std::shared_ptr<CKaDevice>& device);
void plan_unload_m8(const std::shared_ptr<CKaDevice>& device);
// The planner the machine model names, if any.
void plan_unload_for_model(const std::shared_ptr<CKaDevice>& device, const output_trip_fn& trip);
