#pragma once
// The hand-over of the head between the automatic production run (engine thread) and the model
// variant's device corrections (device worker threads). The run holds handover_token from its
// start to its end and gives it away only at its hand-over points, with BusyState raised; a
// correction that gets the token moves the head only while BusyState is raised and then gives
// the token back. Owned by the run module; the variant device reaches both through the link
// that handover_link_install hands it.
#include <atomic>

#include "core/spin_token.h"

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
