#pragma once
// Which camera back end the machine uses, and the three steps the machine start and stop take
// with it. The boot chooses once, by machine model, and only when a camera is configured
// "usb"; the start, probe and stop do their work only then as well.

// True when the carried or the fixed camera is configured exactly "usb".
bool camera_usb_mounted();

// Binds the cam:: entry points to the HV or the GX back end by the machine's model; binds
// nothing when no camera is "usb".
void camera_back_end_choose();

// Starts the vendor library (cam::init); "camera dll is not found." when nothing is bound.
void camera_back_end_start();
// Lists and pairs the cameras (cam::probe_cameras); "camera dll is not found." when nothing
// is bound.
void camera_back_end_probe();
// Stops the vendor library (cam::uninit) when bound.
void camera_back_end_stop();
