#pragma once
// The "Slot" script type: a shared handle on one live slot of a medium, the head or a nozzle.
#include <memory>

class CSlot;
struct lua_State;

void lua_register_slot(lua_State* L);
// Fills the slot type's registration place.
void lua_slot_install();
// Pushes a handle on the slot (nil for none); whatever the slot's own class, scripts see a
// "Slot" and its calls reach that class's operations.
void lua_push_slot(lua_State* L, std::shared_ptr<CSlot> slot);
