#pragma once
// The machine registry, its two safety checks and the machine's identity as script globals.
struct lua_State;

void lua_register_machine(lua_State* L);
// Fills the machine's registration slot.
void lua_machine_install();
// Whether the run engine is busy: the engine sits above this area, so the boot hands its query
// over here. Until then qubel_busy_p answers false.
void lua_machine_set_busy_query(bool (*query)());
