#pragma once
// The option globals of the scripts: option_<name>_get and option_<name>_set for every option
// with a text setter, made from the option catalogue.
struct lua_State;

// Writes the globals (raw); runs in the options registration slot of lua_init_api.
void lua_register_options(lua_State* L);
// Installs lua_register_options into its slot.
void lua_options_install();
