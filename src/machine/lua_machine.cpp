#include "machine/lua_machine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/machine_info.h"
#include "core/machine_id.h"
#include "lua/lua_bind.h"
#include "lua/lua_time.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"

namespace {

std::atomic<bool (*)()> busy_query{nullptr};

// A live view of one registry list: every access reads the registry through its getter, and
// every change is one read-modify-write of the registry under its lock, so a change made by
// another thread meanwhile is never lost.
template <class E, std::vector<std::shared_ptr<E>> (*Get)(),
          void (*Update)(const std::function<void(std::vector<std::shared_ptr<E>>&)>&)>
struct registry_list_view {
  static inline const char key = 0;

  static int index(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      if (!lua_isinteger(L, 2)) {
        lua_pushnil(L);
        return 1;
      }
      const lua_Integer i = lua_tointeger(L, 2);
      const auto list = Get();
      if (i < 1 || i > static_cast<lua_Integer>(list.size())) {
        lua_pushnil(L);
        return 1;
      }
      luab::push_handle(L, list[static_cast<size_t>(i - 1)]);
      return 1;
    });
  }
  static int newindex(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      int64_t i = 0;
      if (!luab::to_rounded_integer(L, 2, i)) throw std::runtime_error("bad index: integer expected");
      std::shared_ptr<E> element;
      if (!lua_isnil(L, 3)) element = luab::check_handle<E>(L, 3);
      Update([&](std::vector<std::shared_ptr<E>>& list) {
        const auto size = static_cast<int64_t>(list.size());
        if (i < 1 || i > size + 1) throw std::runtime_error("index out of range");
        if (!element) {
          if (i <= size) list.erase(list.begin() + (i - 1));
        } else if (i == size + 1) {
          list.push_back(element);
        } else {
          list[static_cast<size_t>(i - 1)] = element;
        }
      });
      return 0;
    });
  }
  static int length(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      lua_pushinteger(L, static_cast<lua_Integer>(Get().size()));
      return 1;
    });
  }
  static int next(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      const lua_Integer i = lua_isnil(L, 2) ? 1 : lua_tointeger(L, 2) + 1;
      const auto list = Get();
      if (i < 1 || i > static_cast<lua_Integer>(list.size())) {
        lua_pushnil(L);
        return 1;
      }
      lua_pushinteger(L, i);
      luab::push_handle(L, list[static_cast<size_t>(i - 1)]);
      return 2;
    });
  }
  static int pairs(lua_State* L) {
    lua_pushcfunction(L, &next);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
  }
  static int push(lua_State* L) {
    lua_newuserdatauv(L, 1, 0);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &key) == LUA_TNIL) {
      lua_pop(L, 1);
      lua_createtable(L, 0, 5);
      const luaL_Reg fns[] = {{"__index", &index}, {"__newindex", &newindex}, {"__len", &length},
                              {"__pairs", &pairs}, {nullptr, nullptr}};
      luaL_setfuncs(L, fns, 0);
      lua_pushvalue(L, -1);
      lua_rawsetp(L, LUA_REGISTRYINDEX, &key);
    }
    lua_setmetatable(L, -2);
    return 1;
  }
};

using trashtray_view = registry_list_view<CTrashTray, ka_trashtrays, ka_trashtrays_update>;
using nozzle_view = registry_list_view<CKaNozzle, ka_nozzles, ka_nozzles_update>;

int lua_machine_start_time(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    lua_push_time(L, machine_start_time());
    return 1;
  });
}

}  // namespace

void lua_machine_set_busy_query(bool (*query)()) { busy_query.store(query); }

void lua_register_machine(lua_State* L) {
  luab::name_class<avatar_check_result>("avatar_check_result");
  luab::set_function(L, "avatar_bodycheck", [] { return avatar_bodycheck(); });
  luab::set_function(L, "avatar_action_guard", [] { return avatar_action_guard(); });
  luab::set_function(L, "qubel_busy_p", [] {
    bool (*query)() = busy_query.load();
    return query ? query() : false;
  });
  luab::set_function(L, "ka_alarm", [] { return ka_alarm(); });
  luab::set_function(L, "ka_avatar", [] { return ka_avatar(); });
  luab::set_function(L, "ka_procqueue", [] { return ka_procqueue(); });
  luab::set_function(L, "ka_fp0r", [] { return ka_fp0r(); });
  luab::set_function(L, "ka_head", [] { return ka_head(); });
  luab::set_function(L, "ka_trashtrays", &trashtray_view::push);
  luab::set_function(L, "ka_nozzles", [] { return ka_nozzles(); });
  luab::set_function(L, "ka_nozzles_mut", &nozzle_view::push);
  luab::set_function(L, "machine_code_init", [] { machine_code_init(); });
  luab::set_function(L, "machine_code", [] { return machine_code(); });
  luab::set_function(L, "machine_code_s", [] { return machine_code_s(); });
  luab::set_function(L, "machine_model", [] { return machine_model(); });
  luab::set_function(L, "machine_model_s", [] { return machine_model_s(); });
  luab::set_function(L, "machine_exec", [] { return machine_exec(); });
  luab::set_function(L, "machine_start_time", &lua_machine_start_time);
  luab::set_function(L, "machine_init", [] {});
  luab::set_function(L, "machine_start", [] { machine_start(); });
  luab::set_function(L, "machine_user_name", [] { return machine_user_name(); });
  luab::set_function(L, "machine_host_name", [] { return machine_host_name(); });
  luab::set_function(L, "machine_info_s", [] { return machine_info_s(); });
  luab::set_function(L, "machine_model_norm", [] { return machine_model_norm(); });
  luab::set_function(L, "machine_vendor", [] { return machine_vendor(); });
  luab::set_function(L, "machine_produced_by", [] { return machine_produced_by(); });
  luab::set_function(L, "machine_produced_at", [] { return machine_produced_at(); });
  luab::set_function(L, "machine_serial_number", [] { return machine_serial_number(); });
  luab::set_function(L, "machine_distributor", [] { return machine_distributor(); });
  luab::set_function(L, "machine_agent_code", [] { return machine_agent_code(); });
  luab::set_function(L, "machine_agent_name_short", [] { return machine_agent_name_short(); });
  luab::set_function(L, "machine_agent_name_long", [] { return machine_agent_name_long(); });
}

void lua_machine_install() { lua_globals_add(lua_slot::machine, lua_register_machine); }
