#pragma once
// The end of every unload trip of the output road: the head brings the trip's nozzles over the
// device sockets, lowers them all at once, and the chips that came up move in the records from
// the sockets to the nozzles, each with where it sits on its nozzle relative to the trip's
// reference pair. Engine thread only.
#include <memory>

#include "core/ka_point.h"
#include "run/brave_output_pairs.h"

class CSlot;

// Every nozzle starts turning to 0, the first entry's nozzle goes over the first socket, then
// each entry's turn is awaited. An empty plan moves nothing.
void output_nozzleto_socket(const output_plan_t& plan);
// The device's worker joined (BE_DEVICE "Timedout while doing cleaning;" otherwise), the pick
// of every planned nozzle at the first socket's height plus motion_pp_pick_gap_at_socket, the
// single failed pick (bad mark with auto_skip_failed_socket, BE_SENSOR otherwise), then every
// picked chip moved to its nozzle with its offset. An empty plan does nothing.
void output_pickfrom_socket(const output_plan_t& plan);
// output_nozzleto_socket then output_pickfrom_socket; nothing for an empty plan.
void output_pick_pairs(const output_plan_t& plan);
// Where the chip of (socket, nozzle) sits against the reference (socket0, nozzle0), from the
// slots' own points; logs the two trace lines under the device's name.
ka_point_t output_multipick_offset(const std::string& device_name, const CSlot& socket, const CSlot& nozzle,
                                   const CSlot& socket0, const CSlot& nozzle0, int64_t chip_id);
