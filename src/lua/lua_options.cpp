#include "lua/lua_options.h"

#include <string>

#include <json/value.h>
#include <lua.hpp>

#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "options/options_catalogue.h"
#include "options/options_json.h"

namespace {

const option_desc* lua_option_row(lua_State* L) {
  return static_cast<const option_desc*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Argument 1 as the text a set hands on: a string byte for byte, a number in Lua's own text
// form, anything else (a missing argument too) the empty text, which the setters skip.
// Lua writes large and small floats with an exponent ("1e+21"), which an integer reading
// would cut at the "e" and take as 1; switch and integer options get such floats in plain
// decimal instead, so they are refused as out of range or read as what they are.
std::string lua_option_set_text(lua_State* L, const option_desc& row) {
  const int kind = lua_type(L, 1);
  if (kind == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, 1, &n);
    return std::string(s, n);
  }
  if (kind != LUA_TNUMBER) return std::string();
  lua_pushvalue(L, 1);  // lua_tolstring turns a number into a string in place: work on a copy
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  std::string text(s, n);
  lua_pop(L, 1);
  const bool whole_number_option = row.type == option_type::boolean || row.type == option_type::integer;
  if (whole_number_option && !lua_isinteger(L, 1) && text.find_first_of("eE") != std::string::npos) {
    text = options_json_text(Json::Value(static_cast<double>(lua_tonumber(L, 1))));
  }
  return text;
}

int lua_option_set(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    const option_desc& row = *lua_option_row(L);
    row.set_s(lua_option_set_text(L, row));
    return 0;
  });
}

int lua_option_get(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    const std::string text = lua_option_row(L)->get_s();
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
}

}  // namespace

void lua_register_options(lua_State* L) {
  for (const option_desc& row : options_table) {
    if (!row.has_set_s || !row.set_s) continue;
    const std::string name = std::string("option_") + row.name;
    lua_pushlightuserdata(L, const_cast<option_desc*>(&row));
    luab::set_function(L, (name + "_get").c_str(), &lua_option_get, 1);
    lua_pushlightuserdata(L, const_cast<option_desc*>(&row));
    luab::set_function(L, (name + "_set").c_str(), &lua_option_set, 1);
  }
}

void lua_options_install() { lua_globals_add(lua_slot::options, &lua_register_options); }
