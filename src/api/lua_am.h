#pragma once
// The API server's control and its WebSocket broadcast as script globals.
struct lua_State;

void lua_register_am(lua_State* L);
// Fills the server's registration slot.
void lua_am_install();
