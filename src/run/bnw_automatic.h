#pragma once
// The hand-over of the head between the automatic production run (engine thread) and the model
// variant's device corrections (device worker threads). The run holds handover_token from its
// start to its end and gives it away only at its hand-over points, with BusyState raised; a
// correction that gets the token moves the head only while BusyState is raised and then gives
// the token back. Owned by the run module; the variant device reaches both through the link
// that handover_link_install hands it.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/spin_token.h"

class CHolder;
class CKaNozzle;

// Count 1 at program start: no run holds it.
extern spin_token handover_token;
// True while the run is parked at a hand-over point and leaves the head alone. Written with
// exchanges, read with loads.
extern std::atomic<bool> BusyState;

// The run's hand-over point is busy_state_enter, relinquish_enter, (the wait of the point),
// relinquish_leave, busy_state_leave, the last through a scope guard. None of them raises.
void busy_state_enter() noexcept;
void busy_state_leave() noexcept;
// Posts the token.
void relinquish_enter() noexcept;
// Waits for the token.
void relinquish_leave() noexcept;

// Hands the variant device, which sits below the run, this token and BusyState. The boot calls
// it beside its other links; until then the device works as in a program without a run.
void handover_link_install() noexcept;

// The run's hand-over point: BusyState raised, the token given away, `parked` run (the wait of
// the point: none at a cycle start, the wait for a device status change when every device is
// busy), the token taken back, BusyState lowered. The token is taken back and BusyState lowered
// also when `parked` raises, whose raise then goes on.
void handover_point(const std::function<void()>& parked);

// The order in which carried chips go out: a before b when a's chip code is greater (failed
// chips, then passed ones, then those never programmed). A holder without a chip comes last.
bool by_code_desc(const std::shared_ptr<CHolder>& a, const std::shared_ptr<CHolder>& b);
// The nozzles sorted by by_code_desc, equal codes keeping their order.
std::vector<std::shared_ptr<CKaNozzle>> nozzles_by_code_desc(std::vector<std::shared_ptr<CKaNozzle>> nozzles);
