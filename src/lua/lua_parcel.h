#pragma once
// The "Parcel" script type: a handle on one parcel record by id.
struct lua_State;

void lua_register_parcel(lua_State* L);
// Fills the parcel registration slot.
void lua_parcel_install();
