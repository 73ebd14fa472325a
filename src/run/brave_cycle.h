#pragma once
// The production cycle of the automatic run: the endless loop of passes, each the hand-over
// point, the media refresh, the stop checks and device checks, the checkpoint file, one
// production step, the fail-in-row limits and the errors the step collected. It ends only by
// raising. Engine thread only.

// Never returns; every end of the run is a raise.
[[noreturn]] void brave_cycle();

// One pass of the cycle, for the benchmarks and the loop itself.
void brave_cycle_pass();

// The bad marks and used flags of the devices, their sockets, the outputs, the inputs and the
// nozzles taken from their stored values. The sockets of a device that is running keep theirs
// until it has stopped.
void brave_media_refresh();

// The global and per-socket fail-in-row limits, read once each with atomic loads. A socket at
// its limit is taken out of use and set to state 7 before the run may end for it.
void brave_fail_in_row_limits();

// Raises the collected errors as one BE_GENERIC, emptying the list; nothing when there are none.
void brave_raise_deferred_errors();
