/*
 * Gives Lua scripts the machine registry and the machine's identity as global functions. Most
 * globals are thin wrappers that call a C++ getter when the script calls them. The trash trays,
 * the devices and the writable nozzle list come back instead as view objects with no data of their
 * own: push_view ties a small userdata to a metatable, and its metamethods go to the registry on
 * each read, write, length query or loop step. Reads work on a copy of the container, while writes
 * pass a callback to the registry's update function. The busy query is the one piece of state kept
 * here.
 */
#include "machine/lua_machine.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/machine_info.h"
#include "core/machine_id.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "lua/lua_bind.h"
#include "lua/lua_time.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/ka_alarm.h"
#include "vision/ka_vp.h"

namespace {

// Atomic because the boot stores the pointer while a script on another thread may be asking; null
// means no query has been handed over.
std::atomic<bool (*)()> busy_query{nullptr};

// The pairs of a view: its own next, from the start.
template <class View>
int view_pairs(lua_State* L) {
  // The three values a generic for expects from __pairs: the step function, the view as its state,
  // and nil as the first control value, which next takes as "start from the beginning".
  lua_pushcfunction(L, &View::next);
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// Pushes a view: an empty userdata whose metatable, one per view kind and state, reaches the
// registry at every access.
template <class View>
int push_view(lua_State* L) {
  // The block is never read or written; it exists because a userdata can carry a metatable of its
  // own.
  lua_newuserdatauv(L, 1, 0);
  // The address of View::key is the registry key, so the first push in a state builds the
  // metatable and later ones find it. Either way the stack then holds the userdata with the
  // metatable on top.
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &View::key) == LUA_TNIL) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 5);
    const luaL_Reg fns[] = {{"__index", &View::index}, {"__newindex", &View::newindex}, {"__len", &View::length},
                            {"__pairs", &view_pairs<View>}, {nullptr, nullptr}};
    luaL_setfuncs(L, fns, 0);
    // lua_rawsetp pops the value it stores, so a second reference is pushed to leave the metatable
    // in place for lua_setmetatable.
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &View::key);
  }
  lua_setmetatable(L, -2);
  return 1;
}

// A live view of one registry list: every access reads the registry through its getter, and
// every change is one read-modify-write of the registry under its lock, so a change made by
// another thread meanwhile is never lost.
template <class E, std::vector<std::shared_ptr<E>> (*Get)(),
          void (*Update)(const std::function<void(std::vector<std::shared_ptr<E>>&)>&)>
struct registry_list_view {
  // Only the address matters, not the value: each instantiation has its own key, so the tray and
  // nozzle views never share a metatable.
  static inline const char key = 0;

  static int index(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      // A key that is not of Lua's integer subtype, such as a name or the float 1.0, reads as nil
      // instead of raising an error.
      if (!lua_isinteger(L, 2)) {
        lua_pushnil(L);
        return 1;
      }
      const lua_Integer i = lua_tointeger(L, 2);
      // One copy serves both the range test and the access; a second Get could return a shorter
      // list in between.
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
      // The handle is checked before Update is entered, so a value of the wrong type leaves the
      // registry untouched.
      if (!lua_isnil(L, 3)) element = luab::check_handle<E>(L, 3);
      Update([&](std::vector<std::shared_ptr<E>>& list) {
        const auto size = static_cast<int64_t>(list.size());
        // Checked against the size seen inside the update, before anything changes. With 3
        // entries, 1 to 3 replace, 4 appends and 5 throws; nil at 4 is accepted and does nothing.
        if (i < 1 || i > size + 1) throw std::runtime_error("index out of range");
        if (!element) {
          // Erasing closes the gap: with 3 entries, nil at 2 moves the third to index 2, so the
          // list never has a hole.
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
      // The previous index is the only loop state. If a loop body removes entry 1, the old entry 2
      // moves to 1 and the next step reads index 2, the old entry 3.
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
  static int push(lua_State* L) { return push_view<registry_list_view>(L); }
};

// A live view of the devices by site: every access reads the registry, a write is one change
// of the registry under its lock (a "Device" adds or replaces, nil removes).
struct device_map_view {
  static inline const char key = 0;

  static int index(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      // The type is tested first because lua_tostring would also accept a number and convert it in
      // place on the stack. Other key types and unknown sites both end with an empty device
      // pointer.
      const char* site = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
      std::shared_ptr<CKaDevice> device;
      if (site) {
        const auto devices = ka_devices();
        const auto it = devices.find(site);
        if (it != devices.end()) device = it->second;
      }
      luab::push_handle(L, device);
      return 1;
    });
  }
  static int newindex(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      if (lua_type(L, 2) != LUA_TSTRING) throw std::runtime_error("bad index: site name expected");
      const std::string site = lua_tostring(L, 2);
      std::shared_ptr<CKaDevice> device;
      if (!lua_isnil(L, 3)) device = luab::check_handle<CKaDevice>(L, 3);
      ka_devices_update([&](std::map<std::string, std::shared_ptr<CKaDevice>>& devices) {
        // The pointer is empty only when the script assigned nil; erasing a site that is not in
        // the map changes nothing.
        if (device)
          devices[site] = device;
        else
          devices.erase(site);
      });
      return 0;
    });
  }
  // Counts the sites, though the keys are strings, for which the length of a plain Lua table would
  // not work.
  static int length(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      lua_pushinteger(L, static_cast<lua_Integer>(ka_devices().size()));
      return 1;
    });
  }
  // Walks the sites in order; each step reads the registry again, so it follows changes.
  static int next(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      const auto devices = ka_devices();
      auto it = devices.begin();
      // upper_bound needs no entry for the previous site. With sites A, B and D, the step after B
      // gives D even if the loop body has just removed B.
      if (lua_type(L, 2) == LUA_TSTRING) it = devices.upper_bound(lua_tostring(L, 2));
      if (it == devices.end()) {
        lua_pushnil(L);
        return 1;
      }
      lua_pushlstring(L, it->first.data(), it->first.size());
      luab::push_handle(L, it->second);
      return 2;
    });
  }
  static int push(lua_State* L) { return push_view<device_map_view>(L); }
};

using trashtray_view = registry_list_view<CTrashTray, ka_trashtrays, ka_trashtrays_update>;
using nozzle_view = registry_list_view<CKaNozzle, ka_nozzles, ka_nozzles_update>;

// Takes the Lua state itself, because lua_push_time puts its result straight on the stack instead
// of returning a C++ value.
int lua_machine_start_time(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    lua_push_time(L, machine_start_time());
    return 1;
  });
}

}  // namespace

// Storing null is allowed and makes qubel_busy_p answer false again.
void lua_machine_set_busy_query(bool (*query)()) { busy_query.store(query); }

void lua_register_machine(lua_State* L) {
  luab::name_class<avatar_check_result>("avatar_check_result");
  luab::set_function(L, "avatar_bodycheck", [] { return avatar_bodycheck(); });
  luab::set_function(L, "avatar_action_guard", [] { return avatar_action_guard(); });
  luab::set_function(L, "qubel_busy_p", [] {
    // Loaded once, so the pointer tested is the one called even if another is stored meanwhile.
    bool (*query)() = busy_query.load();
    return query ? query() : false;
  });
  luab::set_function(L, "ka_alarm", [] { return ka_alarm(); });
  luab::set_function(L, "ka_avatar", [] { return ka_avatar(); });
  luab::set_function(L, "ka_procqueue", [] { return ka_procqueue(); });
  luab::set_function(L, "ka_fp0r", [] { return ka_fp0r(); });
  luab::set_function(L, "ka_head", [] { return ka_head(); });
  luab::set_function(L, "ka_devices", &device_map_view::push);
  luab::set_function(L, "ka_reelin1", [] { return ka_reelin1(); });
  luab::set_function(L, "ka_reelin2", [] { return ka_reelin2(); });
  luab::set_function(L, "ka_tray", [] { return ka_tray(); });
  luab::set_function(L, "ka_ancillary_tray", [] { return ka_ancillary_tray(); });
  luab::set_function(L, "ka_reelout", [] { return ka_reelout(); });
  luab::set_function(L, "ka_tubein", [] { return ka_tubein(); });
  luab::set_function(L, "ka_tubeout", [] { return ka_tubeout(); });
  luab::set_function(L, "ka_trashtrays", &trashtray_view::push);
  // Returns the list as it is at the call; ka_nozzles_mut below gives the live view, through which
  // an assignment changes the registry.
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
