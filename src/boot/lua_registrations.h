#pragma once
// Fills the Lua runtime's registration slots with every area's bindings, once, before the
// first Lua state is made; the runtime then runs them in its fixed order at each lua_init
// (and lua_init_api for the API ones).
void lua_registrations_install();
