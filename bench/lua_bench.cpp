// The script hooks' round trip through the Lua lock and one protected call: parcel_triage with
// a one-line hook and without one (the default answer still takes the lock and the lookup),
// rework_code with a one-line hook; each alone and from eight threads at once.
#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"

namespace {

// A state with both hooks defined, and a second name-less run for the default answer.
struct lua_home {
  lua_home() {
    bench_env_open("lua-bench-%%%%-%%%%");
    lua_init();
    luab::run(lua_state(), "function rework_code(d, s, c) return c + 1 end", "=bench");
  }
};

// Under the Lua lock: the other threads of a run may already be in a hook.
void define_triage(bool defined) {
  static lua_home home;
  lua_lock lock;
  luab::run(lua_state(), defined ? "function parcel_triage(c, n) return c % n end" : "parcel_triage = nil", "=bench");
}

void BM_ParcelTriageHook(benchmark::State& state) {
  if (state.thread_index() == 0) define_triage(true);
  int32_t code = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lua_parcel_triage(++code, 3));
}
BENCHMARK(BM_ParcelTriageHook);
BENCHMARK(BM_ParcelTriageHook)->Threads(8)->UseRealTime();

void BM_ParcelTriageWithoutHook(benchmark::State& state) {
  if (state.thread_index() == 0) define_triage(false);
  int32_t code = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lua_parcel_triage(++code, 3));
}
BENCHMARK(BM_ParcelTriageWithoutHook);
BENCHMARK(BM_ParcelTriageWithoutHook)->Threads(8)->UseRealTime();

void BM_ReworkCodeHook(benchmark::State& state) {
  if (state.thread_index() == 0) define_triage(true);
  const std::string device = "A1";
  const std::string socket = "M3";
  int32_t code = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lua_rework_code(device, socket, ++code));
}
BENCHMARK(BM_ReworkCodeHook);
BENCHMARK(BM_ReworkCodeHook)->Threads(8)->UseRealTime();

}  // namespace
