#pragma once
// The scripts' globals for the machine's parts, set from the part registry after the machine
// instance is built and again after each reload: alarm, avatar, procqueue, fp0r, head, devices
// (keyed by site name), reelin1, reelin2, trashtrays, tray, atray, reelout, tubein, tubeout,
// nozzles. Each holds a shared handle, so a part lives while a global holds it; an empty entry
// gives nil; the three containers are copies taken at the call (a part added or removed later
// is seen at the next call).

// Sets the globals from the registry as it is now, under the Lua lock, and collects the state's
// garbage, so that the parts the globals held before (a replaced machine) go at once. Without a
// Lua state it does nothing.
void lua_set_machine_objects();

// Sets the globals of the instance's own parts (all but fp0r and procqueue) to nil, under the
// Lua lock, and collects the state's garbage, so that the machine's release finds no script
// global still holding a part. A part a script keeps in a variable of its own stays held (and
// the release says so). Without a Lua state it does nothing.
void lua_clear_machine_objects();
