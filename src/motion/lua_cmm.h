#pragma once
// The card's entry points as Lua globals of the same names (lua_cmm.cpp).
struct lua_State;

// Registrations of the card's entry points: the first 148 names, then the rest.
void lua_register_cmm_1(lua_State* L);
void lua_register_cmm_2(lua_State* L);

// Fills the registration slots cmm_1 and cmm_2 of every Lua state made from now on; binding the
// card (simulator or library) calls it, so the globals copy what the function objects hold when
// lua_init runs.
void lua_cmm_install();

// Empties the copies every Lua global holds, so a late call raises the empty-function error
// instead of entering an unloaded library.
void lua_cmm_empty_copies();
