#pragma once
// The marking service's HTTP client handle: made by the machine bring-up, released by its
// shutdown. No request is made with it yet.

// Nothing beyond its trace records; the bring-up calls it before marker_init.
void marker_load();
// A new handle as the marker client (an earlier one is released first).
void marker_init();
// Releases the handle and clears it; nothing when there is none.
void marker_uninit();
// Whether a handle is held.
bool marker_present();
