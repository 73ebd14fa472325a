#pragma once
// The exchange of one medium while a mode runs: an output that is full or an input that has run
// out is handed to its own exchange (the automatic tray's exchanger, or the operator, whose
// media end the run with the request to replace them). The one sequence behind the production
// run's and the pack conversion's exchanges; runs on the engine thread.
#include <memory>
#include <optional>
#include <string>

class CKio;

// Whether the sequence resets an automatic tray itself, and on which side of its exchange.
enum class autotray_reset { never, before, after };

// How one exchange differs from the others: whether it leaves a reset request on the medium,
// how often it parks the head before the first journal row (0, 1 or 2), and the automatic
// tray's reset.
struct exchange_shape {
  bool request_reset = true;
  int head_moves = 1;
  autotray_reset reset = autotray_reset::never;
};

// Requests a reset of the medium, parks the head's camera over its zero position, journals
// `event` (type "session", from the medium's tag, null info and environment, at the head
// clock's UTC now), runs the medium's eXchng and journals `event` again at the time it
// returned. An automatic tray is reset (and its request cleared) before or after its exchange
// as `reset` says; any other medium keeps its request for the next check to apply. What a step
// raises goes on: a failed exchange leaves the first row and the request. BE_GENERIC
// "Invalid pointer" for no medium, before anything is done.
void bnw_exchange(const std::shared_ptr<CKio>& medium, const std::string& event, autotray_reset reset);
// The same sequence in the given shape.
void bnw_exchange(const std::shared_ptr<CKio>& medium, const std::string& event, const exchange_shape& shape);

// A medium whose reset request is set is reset and announces its reset and its counter, in
// that order; nothing otherwise (nor for no medium).
void bnw_apply_pending_reset(const std::shared_ptr<CKio>& medium);

// Whether a sink is full and due for its exchange: a tube or tape output that counts its
// capacity with no place left, or a manual tray with no place left. No value for a sink of any
// other kind, which a run does not know how to exchange.
std::optional<bool> bnw_sink_full(CKio& sink);
