#pragma once
// The "Device" script type: a shared handle on a programmer device with the common medium
// members and the device's own. `Device.new(name, nil)` makes a device without clamp that is
// no part of the machine.
struct lua_State;

void lua_register_device(lua_State* L);
// Fills the device type's registration place.
void lua_device_install();
