// The card's entry points as Lua globals of the same names, generated from the entry-point list
// that the card binding uses. Each global keeps its own copy of the function object as it was
// at registration and returns the card's result code; out-parameters cannot be read from Lua.
#include "motion/lua_cmm.h"

#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "core/shared_function.h"
#include "motion/api_comizoa.h"

namespace {

// The interrupt handler takes a routine, which a script cannot give.
constexpr bool bound_in_lua(int id) { return id != CMM_ID_cmmIntHandlerSetup; }

// The first registration covers the general group up to the pulsar group; the second the rest.
constexpr int kSecondPartFirstId = CMM_ID_cmmMsRegisterSlave;

template <class T>
T read_arg(lua_State* L, int index) {
  if constexpr (std::is_same_v<T, cmm_i>) {
    return luab::arg_int32(L, index);
  } else if constexpr (std::is_same_v<T, cmm_d>) {
    return luab::arg_real(L, index);
  } else if constexpr (std::is_same_v<T, cmm_s>) {
    return luab::arg_text(L, index);
  } else {
    static_assert(std::is_pointer_v<T>, "unexpected parameter kind");
    luab::arg_null_pointer(L, index);
    return nullptr;
  }
}

// Every copy a Lua global holds, with the way to empty it: the copies of a library's entry
// points must not outlive its unloading. Never destroyed: Lua states held in statics collect
// their globals at exit, after this file's statics are gone.
struct held_copies {
  std::mutex mutex;
  std::map<void*, void (*)(void*)> empty_of;
};
held_copies& copies() {
  static auto* held = new held_copies;
  return *held;
}

template <class Sig>
struct cmm_global;

template <class... A>
struct cmm_global<int32_t(A...)> {
  // Its own copy, emptied by the release while a script on another thread may call it.
  using fn_t = shared_function<int32_t(A...)>;

  static int collect(lua_State* L) {
    void* block = lua_touserdata(L, 1);
    {
      std::lock_guard<std::mutex> lock(copies().mutex);
      copies().empty_of.erase(block);
    }
    static_cast<fn_t*>(block)->~fn_t();
    return 0;
  }

  static void empty(void* block) { *static_cast<fn_t*>(block) = nullptr; }

  template <std::size_t... I>
  static int32_t invoke([[maybe_unused]] lua_State* L, const fn_t& fn, std::index_sequence<I...>) {
    return fn(read_arg<A>(L, static_cast<int>(I) + 1)...);
  }

  static int call(lua_State* L) {
    return luab::guard(L, [](lua_State* L) {
      const fn_t& fn = *static_cast<const fn_t*>(lua_touserdata(L, lua_upvalueindex(1)));
      const int32_t rc = invoke(L, fn, std::index_sequence_for<A...>{});
      lua_pushinteger(L, rc);
      return 1;
    });
  }

  // Runs inside a protected call (lua_register_cmm_*).
  static void bind(lua_State* L, const char* name, const fn_t& fn) {
    if (!fn) {
      luab::set_nil(L, name);
      return;
    }
    void* block = lua_newuserdatauv(L, sizeof(fn_t), 0);
    new (block) fn_t(fn);
    {
      std::lock_guard<std::mutex> lock(copies().mutex);
      copies().empty_of[block] = &empty;
    }
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &collect);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    luab::set_function(L, name, &call, 1);
  }
};

void register_range(lua_State* L, int first, int last) {
#define CMM_LUA_BIND(name, params)                                                         \
  if (bound_in_lua(CMM_ID_##name)) {                                                        \
    if (CMM_ID_##name >= first && CMM_ID_##name < last)                                     \
      cmm_global<int32_t params>::bind(L, #name, _##name);                                  \
  }
  CMM_ENTRIES(CMM_LUA_BIND, CMM_LUA_BIND)
#undef CMM_LUA_BIND
}

}  // namespace

void lua_register_cmm_1(lua_State* L) {
  luab::call_protected(L, [](lua_State* L) { register_range(L, 0, kSecondPartFirstId); });
}

void lua_register_cmm_2(lua_State* L) {
  luab::call_protected(L, [](lua_State* L) { register_range(L, kSecondPartFirstId, CMM_ENTRY_COUNT); });
}

void lua_cmm_empty_copies() {
  std::lock_guard<std::mutex> lock(copies().mutex);
  for (const auto& [block, empty] : copies().empty_of) empty(block);
}

void lua_cmm_install() {
  lua_globals_add(lua_slot::cmm_1, &lua_register_cmm_1);
  lua_globals_add(lua_slot::cmm_2, &lua_register_cmm_2);
}
