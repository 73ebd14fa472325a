#pragma once
// Connecting the program to the machine and disconnecting it, in two layers: the machine
// services that live while the machine is connected (card, databases, Lua state, current
// production units, vision queue, PLC, camera library, marker handle) and the machine instance
// that owns every machine part. Each operation holds the lifecycle lock (boot/lifecycle_lock.h)
// for its length and reports failure by throwing; a failure ends the operation at its step and
// undoes nothing.

// Starts the machine services.
void brellund_bootstrap();
// Makes, configures and opens the machine instance, then the vision templates, the run
// engine's lists and the scripts' API.
void brellund_init();
// Tower-light greeting and the auto-probe notification of new production units.
void brellund_ready();
// Rebuilds the machine instance while the services stay up. Never waits: "Machine is busy."
// while a run or another thread's claim holds the engine or another thread holds the lifecycle
// lock; "n/a" while the services are down. Both before anything is touched.
void brellund_reload();
// Lets go of the scripts' part globals and the run engine's lists, then closes and drops the
// machine instance; harmless without one.
void brellund_uninit();
// Stops the machine services; each step releases only what is still there.
void brellund_shutdown();

// True from a completed bring-up until a shutdown begins.
bool brellund_services_up();
