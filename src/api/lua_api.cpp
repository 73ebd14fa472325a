#include "api/lua_api.h"

#include <optional>
#include <string>

#include <lua.hpp>

#include "api/def_action_api.h"
#include "api/def_query_api.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"

namespace {

using lua_api_text = std::optional<std::string>;

// One row of a list as a script calls it: how many arguments it reads, and its entry.
struct lua_api_row {
  const char* name;
  int params;
  std::string (*entry)(const lua_api_text* args);
};

#define LUA_API_ARGS_0()
#define LUA_API_ARGS_1(a) args[0]
#define LUA_API_ARGS_2(a, b) args[0], args[1]
#define LUA_API_ARGS_3(a, b, c) args[0], args[1], args[2]
#define LUA_API_ARGS_4(a, b, c, d) args[0], args[1], args[2], args[3]

// The action rows; a row with its name alone has no entry, and so no global.
#define LUA_API_ACTION_own(name, ...)                                                                  \
  {#name, DEF_ACTION_NFIELDS_(__VA_ARGS__), [](const lua_api_text* args) {                             \
     (void)args;                                                                                       \
     return api_action_##name(DEF_ACTION_CAT_(LUA_API_ARGS_, DEF_ACTION_NFIELDS_(__VA_ARGS__))(__VA_ARGS__)); \
   }},
#define LUA_API_ACTION_null(name, ...) {#name, 0, [](const lua_api_text*) { return api_null_payload(); }},
#define LUA_API_ACTION_(name, entry, hold, ...) LUA_API_ACTION_##entry(name __VA_OPT__(, ) __VA_ARGS__)
#pragma push_macro("ACTION")
#undef ACTION
#define ACTION(name, ...) __VA_OPT__(LUA_API_ACTION_(name, __VA_ARGS__))
const lua_api_row lua_action_rows[] = {
#include "api/def_action_api"
};
#undef ACTION
#pragma pop_macro("ACTION")

// The query rows: an own entry, another route's entry, an action's entry or the null payload.
#define LUA_API_QUERY_own(name, ...)                                                                   \
  {#name, DEF_QUERY_NPARAMS_(__VA_ARGS__), [](const lua_api_text* args) {                              \
     (void)args;                                                                                       \
     return api_query_##name(DEF_QUERY_CAT_(LUA_API_ARGS_, DEF_QUERY_NPARAMS_(__VA_ARGS__))(__VA_ARGS__)); \
   }},
#define LUA_API_QUERY_same(name, other) {#name, 0, [](const lua_api_text*) { return api_query_##other(); }},
#define LUA_API_QUERY_action(name) {#name, 0, [](const lua_api_text*) { return api_action_##name(); }},
#define LUA_API_QUERY_null(name) {#name, 0, [](const lua_api_text*) { return api_null_payload(); }},
#define LUA_API_QUERY_(name, entry, ...) LUA_API_QUERY_##entry(name __VA_OPT__(, ) __VA_ARGS__)
#define QUERY(name, ...) LUA_API_QUERY_(name, __VA_ARGS__)
const lua_api_row lua_query_rows[] = {
#include "api/def_query_api"
};
#undef QUERY

// The one trampoline of both families: arguments 1..n, each present only as a Lua string
// (byte for byte), called on this thread; one string back. Further arguments are ignored.
int lua_api_call(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    const auto* row = static_cast<const lua_api_row*>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_api_text args[4];
    for (int i = 0; i < row->params; ++i) args[i] = luab::arg_optional_text(L, i + 1);
    const std::string text = row->entry(args);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
}

template <size_t N>
void lua_api_register(lua_State* L, const lua_api_row (&rows)[N], const char* prefix) {
  for (const lua_api_row& row : rows) {
    lua_pushlightuserdata(L, const_cast<lua_api_row*>(&row));
    luab::set_function(L, (std::string(prefix) + row.name).c_str(), &lua_api_call, 1);
  }
}

}  // namespace

void lua_register_queries(lua_State* L) { lua_api_register(L, lua_query_rows, "query_"); }
void lua_register_actions(lua_State* L) { lua_api_register(L, lua_action_rows, "action_"); }

void lua_api_install() {
  lua_globals_add(lua_slot::queries, &lua_register_queries);
  lua_globals_add(lua_slot::actions, &lua_register_actions);
}
