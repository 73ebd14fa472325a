// What scripts pay for the media types: a tray's Remnant from Lua against the same call in C++,
// the output tape's slot list, and one whole state as every machine start builds it (every
// registration the boot installs, the media types among them).
#include <memory>

#include <benchmark/benchmark.h>

#include "bench_lua.h"
#include "bench_machine.h"
#include "boot/lua_registrations.h"
#include "core/machine_id.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine_objects.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelout.h"
#include "options/options.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace boot_lua_media_bench {

namespace {

// A tq05a with a tray and an output tape, built and opened on the simulated card, and a state
// with its media globals.
struct media_home {
  media_home() : machine("tq05a", "boot-lua-media-bench-%%%%-%%%%") {
    lua_registrations_install();
    options_set_machine_io("Tray-to-TapeOut");
    ka_avatar_set(ka_avatar_make(machine_code()));
    ka_avatar()->Create();
    ka_avatar()->Conf_Load();
    ka_avatar()->Open();
    lua_init();
    lua_set_machine_objects();
    luab::run(lua_state(), R"lua(
      function tray_remnant() return tray:Remnant() end
      function reelout_cells() return reelout:key_cells() end
    )lua",
              "=bench");
  }
  bench_machine_home machine;
};

media_home& home() {
  static media_home h;
  return h;
}

void call_each_iteration(benchmark::State& state, const char* name) {
  home();
  bench_lua_call_each_iteration(state, name);
}

void BM_TrayRemnantFromLua(benchmark::State& state) { call_each_iteration(state, "tray_remnant"); }
BENCHMARK(BM_TrayRemnantFromLua);

void BM_TrayRemnantInCpp(benchmark::State& state) {
  home();
  const auto tray = ka_tray();
  for (auto _ : state) benchmark::DoNotOptimize(tray->Remnant());
}
BENCHMARK(BM_TrayRemnantInCpp);

void BM_ReelOutKeyCellsFromLua(benchmark::State& state) { call_each_iteration(state, "reelout_cells"); }
BENCHMARK(BM_ReelOutKeyCellsFromLua);

// Rebuilds the state; the functions above are not called after this one.
void BM_WholeLuaInit(benchmark::State& state) {
  home();
  for (auto _ : state) lua_init();
}
BENCHMARK(BM_WholeLuaInit)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace boot_lua_media_bench
