#pragma once
// Shared by the script benchmarks: one call of a global Lua function per iteration.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "lua/scriptify.h"

// Calls the global function `name` of the shared state once per iteration; a Lua error ends the
// benchmark with its text.
inline void bench_lua_call_each_iteration(benchmark::State& state, const char* name) {
  lua_State* L = lua_state();
  for (auto _ : state) {
    lua_getglobal(L, name);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      lua_pop(L, 1);
      break;
    }
    lua_pop(L, 1);
  }
}
