#pragma once
// The planning half of the input road: which devices get chips in this production step and,
// iteration after iteration for each, which nozzle picks from which input cell for which of
// its sockets. Each plan goes at once to the pick. The plan is what binds a chip to its socket:
// the pick writes the chosen socket into the chip's record. Engine thread only; nothing is
// kept between calls.
#include <memory>

#include "run/brave_input_cells.h"

class CKaDevice;

namespace brave {
// Walks the working device list: a device that cannot take a chip now is skipped, one the
// admission refuses ends the walk, and after a served device with more than one socket the
// walk ends too (single-socket devices let it go on).
void f_in_from_input();
// Serves one device with at most N + 1 plans (N nozzles), each picked at once, until the
// admission refuses, no plan is found while chips are carried, no nozzle is free, the device is
// out of use or it has no open socket left. An empty plan with no chip carried reaches the pick
// and its BE_NEXT ends the picking of the step.
void f_in_from_input_with_device(const std::shared_ptr<CKaDevice>& device);
// At most one entry, found by three passes over the device's empty sockets in use: the model's
// chooser; the first free nozzle (the layout rule applying when automatic_use_layout_compliant
// is on); and, only while no chip is carried, the first free nozzle without the layout rule.
input_plan_t f_pick_from_input_1(const std::shared_ptr<CKaDevice>& device);
}  // namespace brave

// With two used sources and a free socket on the device, both sources are asked for their
// current cell first (what they raise goes on); the plan is the single-pick plan.
input_plan_t f_pick_from_dual_input(const std::shared_ptr<CKaDevice>& device);
// The plan cut to what the watched quotas still allow beyond the chips under way (never below
// 0); with automatic_use_extra_logic_verification on a cut raises BE_GENERIC "LOGIC ERROR.1".
// Without a watched quota the plan is returned whole.
input_plan_t f_cap_plan_by_quota(const input_plan_t& plan);
// On a machine of more than one nozzle with socket model "S4": BE_GENERIC "LOGIC ERROR.2" when
// the plan holds more entries than its device has free good sockets not yet bound to a carried
// chip. Returns a copy of the plan.
input_plan_t f_check_plan_sockets(const input_plan_t& plan);
