/*
 * Puts the server's start, signal and stop calls and its two broadcasts into a Lua state as
 * globals. Installing only adds the registering function under the am slot.
 */
#include "api/lua_am.h"

#include <string>

#include "api/am.h"
#include "lua/lua_bind.h"
#include "lua/lua_records.h"
#include "lua/scriptify.h"

namespace {
// Argument 1 is read as JSON; returning 0 leaves the script no result.
int am_broadcast_jv_l(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    am_broadcast_jv(luab::arg_json(L, 1));
    return 0;
  });
}
}  // namespace

void lua_register_am(lua_State* L) {
  luab::set_function(L, "am_start_http_server", [] { am_start_http_server(); });
  luab::set_function(L, "am_register_signals", [] { am_register_signals(); });
  luab::set_function(L, "am_stop_http_server", [] { am_stop_http_server(); });
  luab::set_function(L, "am_broadcast_jv", &am_broadcast_jv_l);
  luab::set_function(L, "am_broadcast", [](const std::string& text) { am_broadcast(text); });
}

void lua_am_install() { lua_globals_add(lua_slot::am, lua_register_am); }
