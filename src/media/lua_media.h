#pragma once
// The script types of the media: "ReelOut", "ReelIn", "TubeOut", "TubeIn", "Tray". Each is a
// shared handle on the live medium with the common medium members and its own; scripts cannot
// construct them.
struct lua_State;

void lua_register_reelout(lua_State* L);
void lua_register_reelin(lua_State* L);
void lua_register_tubeout(lua_State* L);
void lua_register_tubein(lua_State* L);
void lua_register_tray(lua_State* L);
// Fills the five types' registration places.
void lua_media_install();
