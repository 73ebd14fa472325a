// The socket walks of the automatic run: the admission of one output pass of eight finished
// chips (with a routing script counting its calls) and the served-socket count of a device of
// eight sockets, on a tq05a in Tray-to-Tray.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "device/ka_device.h"
#include "head/ka_nozzle.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "records/parcel.h"
#include "run/brave_walks.h"

namespace {

// Device A1 with a chip in every socket: M1 to M4 passed, M5 and M6 failed, M7 and M8 not
// programmed yet; one entry per socket, the four nozzles taking turns.
struct walks_home {
  walks_home() : machine("run-walks-bench-%%%%-%%%%") {
    lua_init();
    luab::run(lua_state(), "calls = 0 function parcel_triage(code, n) calls = calls + 1 if code == 0 then return 0 end return 1 end",
              "=bench");
    device = ka_devices().at("A1");
    const auto nozzles = ka_nozzles();
    int i = 0;
    for (const auto& [name, socket] : device->GetSlotMap()) {
      CParcel chip;
      chip.set_status_code(i < 4 ? 0 : i < 6 ? 3 : -1);
      socket->Load(chip.id());
      plan.push_back({nozzles[i % nozzles.size()], socket, nullptr});
      ++i;
    }
  }
  bench_engine_machine machine;
  std::shared_ptr<CKaDevice> device;
  std::vector<nozzle_slot_pair> plan;
};

walks_home& home() {
  static walks_home h;
  return h;
}

void BM_CanUnloadEightEntriesWithScript(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) {
    sink_counts_t counts;
    for (const auto& entry : h.plan) benchmark::DoNotOptimize(can_unload_to_sink(counts, entry));
  }
}
BENCHMARK(BM_CanUnloadEightEntriesWithScript)->Unit(benchmark::kMicrosecond);

void BM_CountServedSocketsOfEight(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) benchmark::DoNotOptimize(count_served_sockets(h.device));
}
BENCHMARK(BM_CountServedSocketsOfEight);

}  // namespace
