// The scripts' machine side: a fresh state with every registration there is (lua_init, then
// lua_init_api), and the fifteen part globals set from a built machine's registry.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench_machine.h"
#include "core/machine_id.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine_objects.h"
#include "motion/lua_cmm.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace machine_lua_bench {

namespace {

// A tq05a built and opened on the simulated card, with a Lua state.
struct lua_machine_home {
  lua_machine_home() : machine("tq05a", "machine-lua-bench-%%%%-%%%%") {
    lua_cmm_install();
    ka_avatar_set(ka_avatar_make(machine_code()));
    ka_avatar()->Create();
    ka_avatar()->Conf_Load();
    ka_avatar()->Open();
    lua_init();
    lua_init_api();
  }
  bench_machine_home machine;
};

lua_machine_home& home() {
  static lua_machine_home h;
  return h;
}

void BM_InitWithApi(benchmark::State& state) {
  home();
  for (auto _ : state) {
    lua_init();
    lua_init_api();
  }
}
BENCHMARK(BM_InitWithApi)->Unit(benchmark::kMillisecond);

void BM_SetMachineObjects(benchmark::State& state) {
  home();
  for (auto _ : state) lua_set_machine_objects();
}
BENCHMARK(BM_SetMachineObjects)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace machine_lua_bench
