#pragma once
// Script globals of the small value types (the point, the quantity), the three production
// records with the operations that count on them, and the working paths.
#include <string>

#include <json/value.h>

struct lua_State;

void lua_register_point(lua_State* L);
void lua_register_quantity(lua_State* L);
void lua_register_project(lua_State* L);
void lua_register_session(lua_State* L);
void lua_register_job(lua_State* L);
void lua_register_paths(lua_State* L);

// Fills the slots of the registrations above.
void lua_records_install();

namespace luab {
// A JSON argument: a Lua string holding JSON text. Text that does not parse throws the reader's
// message; any other kind throws "bad argument #<n> (JSON text expected, got <type>)".
Json::Value arg_json(lua_State* L, int index);
}  // namespace luab
