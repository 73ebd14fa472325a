// The run engine: one run of an empty body from its claimed start until the engine is idle
// again; the routing of a finished chip with and without a routing script; the nozzles bound
// for a sink with four chips carried; the job quota test and the valid-socket count over four
// devices of eight sockets each.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "head/ka_nozzle.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "options/options.h"
#include "records/job.h"

namespace {

// A tq05a in Tray-to-Tray with sockets "M1" .. "M8", its lists set up, a Lua state and an open
// job; the first four devices are the engine's.
struct engine_home {
  engine_home() : machine("engine-bench-%%%%-%%%%") {
    bnw_devices_t first_four = io_devices();
    first_four.resize(4);
    io_devices_set(first_four);
    lua_init();
    Json::Value job;
    job["name"] = "bench";
    job["info"] = Json::Value();
    job["qty"] = 1000;
    job_new(job);
  }
  bench_engine_machine machine;
};

engine_home& home() {
  static engine_home h;
  return h;
}

void script(const char* chunk) { luab::run(lua_state(), chunk, "=bench"); }

void BM_EmptyRunStartToIdle(benchmark::State& state) {
  home();
  for (auto _ : state) {
    bnw::bnw_try_start(0, [] { return bnw::bnw_start([] {}, "cali") != nullptr; });
    bnw_release();
  }
}
BENCHMARK(BM_EmptyRunStartToIdle)->Unit(benchmark::kMicrosecond);

void BM_SinkForCodeWithoutScript(benchmark::State& state) {
  home();
  script("parcel_triage = nil");
  for (auto _ : state) benchmark::DoNotOptimize(f_sink_for_code(3));
}
BENCHMARK(BM_SinkForCodeWithoutScript);

void BM_SinkForCodeWithScript(benchmark::State& state) {
  home();
  script("function parcel_triage(code, n) if code == 0 then return 0 end return 1 end");
  for (auto _ : state) benchmark::DoNotOptimize(f_sink_for_code(3));
  script("parcel_triage = nil");
}
BENCHMARK(BM_SinkForCodeWithScript);

void BM_SinkBoundNozzlesOfFourCarried(benchmark::State& state) {
  home();
  const auto nozzles = ka_nozzles();
  for (const auto& n : nozzles) {
    CParcel chip;
    chip.set_status_code(3);
    n->Load(chip.id());
  }
  for (auto _ : state) benchmark::DoNotOptimize(f_count_sink_bound_nozzles(3));
  for (const auto& n : nozzles) n->Unload();
}
BENCHMARK(BM_SinkBoundNozzlesOfFourCarried);

void BM_JobWillFullOverFourDevices(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(f_job_will_full());
}
BENCHMARK(BM_JobWillFullOverFourDevices);

void BM_ValidSocketsOverFourDevices(benchmark::State& state) {
  home();
  for (const auto& d : io_devices()) d->SetDeviceStatus(2);
  for (auto _ : state) benchmark::DoNotOptimize(f_count_valid_sockets_all());
}
BENCHMARK(BM_ValidSocketsOverFourDevices);

}  // namespace
