#pragma once
// The run engine's shared questions about the machine as it is assembled: what the media
// serve as in the current media mode.

// True when a main tray exists and the media mode takes neither its input nor its output
// from a tray: the tray then serves only as the NG sink.
bool is_tray_as_trash();

// The nozzles of the machine that hold a chip.
int f_count_used_nozzles();
