#pragma once
// Nozzle and slot pairing of the automatic run: the candidate picks that the planners of the
// input and the output road hand each other, and which nozzle already carries the chip for a
// socket. Free functions of the engine thread; they keep no state and move nothing.
#include <memory>

class CKaNozzle;
class CSlot;

// One candidate pick. `nozzle` would pick from `slot` (an input cell on the input road, a
// device socket on the output road); `socket` is where the chip goes: the device socket on
// the input road, the output or NG cell on the output road, or nothing when not chosen yet.
struct nozzle_slot_pair {
  std::shared_ptr<CKaNozzle> nozzle;
  std::shared_ptr<CSlot> slot;
  std::shared_ptr<CSlot> socket;
};

// The first nozzle in head order whose carried chip is bound for this very socket, or
// nothing. A carried chip whose destination names no device raises BE_GENERIC "oops! This is
// a logic error, device == 0"; one whose device lacks the socket "oops! This is a logic error,
// slot == 0". The nozzles are left as they are.
std::shared_ptr<CKaNozzle> f_nozzle_bound_to_socket(const std::shared_ptr<CSlot>& socket);
