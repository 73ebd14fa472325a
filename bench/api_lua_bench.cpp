// The script globals of the API lists against the C++ they call: an action answered by the null
// payload, an option's text read and written, and the API step a reload runs again (about 400
// globals written). The calls from Lua run in a loop inside one chunk, as a script makes them;
// "per_call" is the time of one call.
#include <benchmark/benchmark.h>

#include <string>

#include <lua.hpp>

#include "api/def_action_api.h"
#include "api/lua_api.h"
#include "bench_env.h"
#include "lua/lua_bind.h"
#include "lua/lua_options.h"
#include "lua/scriptify.h"
#include "options/options.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_lua_bench {

namespace {

constexpr int kCallsPerChunk = 1000;

// One state with the API globals and the loops, over a settings database of its own.
void open_once() {
  static bool done = [] {
    bench_env_open("api-lua-bench-%%%%-%%%%");
    lua_api_install();
    lua_options_install();
    lua_init();
    lua_init_api();
    luab::run(lua_state(),
              "function loop_action(n) for i = 1, n do action_smoking_info() end end\n"
              "function loop_get(n) for i = 1, n do option_io_tray_rows_get() end end\n"
              "function loop_set(n) for i = 1, n do option_io_tray_rows_set('10') end end",
              "=bench");
    return true;
  }();
  (void)done;
}

void run_loop(benchmark::State& state, const char* loop) {
  open_once();
  lua_State* L = lua_state();
  for (auto _ : state) {
    lua_getglobal(L, loop);
    lua_pushinteger(L, kCallsPerChunk);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      lua_pop(L, 1);
      break;
    }
  }
  state.counters["per_call"] =
      benchmark::Counter(kCallsPerChunk, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ActionNullFromLua(benchmark::State& state) { run_loop(state, "loop_action"); }
BENCHMARK(BM_ActionNullFromLua);

void BM_ActionNullDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(api_null_payload());
}
BENCHMARK(BM_ActionNullDirect);

void BM_OptionGetFromLua(benchmark::State& state) { run_loop(state, "loop_get"); }
BENCHMARK(BM_OptionGetFromLua);

void BM_OptionGetText(benchmark::State& state) {
  open_once();
  for (auto _ : state) benchmark::DoNotOptimize(options_get_io_tray_rows_s());
}
BENCHMARK(BM_OptionGetText);

void BM_OptionSetFromLua(benchmark::State& state) { run_loop(state, "loop_set"); }
BENCHMARK(BM_OptionSetFromLua);

void BM_OptionSetText(benchmark::State& state) {
  open_once();
  const std::string text = "10";
  for (auto _ : state) options_set_io_tray_rows_s(text);
}
BENCHMARK(BM_OptionSetText);

// The whole API step: queries, actions, options and the prelude.
void BM_InitApi(benchmark::State& state) {
  open_once();
  for (auto _ : state) lua_init_api();
}
BENCHMARK(BM_InitApi);

}  // namespace

}  // namespace api_lua_bench
