#pragma once
// The scripts' globals for the machine's parts (head, devices, media, ...), set from the part
// registry after the machine instance is built and again after each reload.

// Sets the globals from the registry as it is now. Without a Lua state it does nothing.
void lua_set_machine_objects();
