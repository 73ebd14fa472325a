#pragma once
// The device-choosing half of the output road: which devices are unloaded in this production
// step, with the model's multi-nozzle trips first and single-pair trips after them, and what
// follows an unload (the camera check of the emptied sockets, or the device readied again).
// Engine thread only; device status and socket contents change under the device workers, so
// every test reads them afresh.

// One walk over the working device list. Ends when no nozzle is free and after any device of
// more than one socket; single-socket devices let it go on. A device holding finished chips
// gets its model's planner, then at most one single-pair trip per nozzle while a nozzle is
// free and it still holds a finished chip, then the socket camera check
// (automatic_vision_empty_check) or, else, its ready worker (automatic_device).
void f_out_from_devices();
// At most five walks: after each, it returns when no nozzle carries a chip, walks again while
// some device is not running and holds a chip (it may finish meanwhile), and otherwise logs
// "do spontaneous nozzle to." and returns.
void f_out_from_devices_spontaneous();
