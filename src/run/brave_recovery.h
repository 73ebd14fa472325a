#pragma once
// Handing carried chips on to where their records send them, and the run's start-up clean-up.
//
// Delivering: unprogrammed chips go into their destination sockets (a chip with a result never
// does), programmed ones into their output or reject places, failed codes first. The single
// placing is the seam table's.
//
// Clean-up: a run that ended in the middle of a transfer leaves chips on the nozzles and devices
// busy or holding chips under closed clamps. Before its first cycle the run finishes the
// interrupted half of the step by the head direction the step recorded, forgets what it cannot
// finish, and brings every device to running (resumed) or idle.
// Engine thread only.
#include <memory>
#include <string>

class CKaNozzle;

// "forgetting: <id> from <index>": a nozzle recorded as carrying a chip whose vacuum is gone
// has its air shut and its chip id unloaded; the chip record stays, bound to nothing.
void f_forget_lost_chip(const std::shared_ptr<CKaNozzle>& nozzle);
// "forgetting with force: <id> from <index>": the same for any nozzle carrying a chip.
void f_forget_chip_forced(const std::shared_ptr<CKaNozzle>& nozzle);

// The half of the step the head works in: "IN", "OUT" (also when never written).
std::string head_direction_get();
void head_direction_set(const std::string& text);

namespace brave {
// Every carried chip, in nozzle order, into its destination socket; BE_GENERIC "oops! This is
// a logic error, placing a burnt ic into socket." for a chip that has a result, before
// anything of it is placed.
void f_in_to_devices();
}  // namespace brave

// Every carried chip into its output or reject place, the highest code first, between the
// sinks' BeginPlace and EndPlace.
void f_out_to_sinks();
// The gate-guard stop for every carried chip that passed, in nozzle order.
void f_out_nozzleto_slot_passed();
// Starts every nozzle turning to 0; does not wait.
void f_nozzles_to_zero();
