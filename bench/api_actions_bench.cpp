// The reply envelope of the action entries: a small payload, and the machine status record of a
// whole machine (eight devices of eight sockets, four nozzles, the trays) moved in; and the
// status entry itself, which builds the record and writes it.
#include <benchmark/benchmark.h>

#include "api/def_action_api.h"
#include "bench_engine.h"
#include "engine/bnw_everest.h"
#include "machine/ka_avatar.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_actions_bench {

namespace {

bench_engine_machine& status_machine() {
  static bench_engine_machine machine("api-actions-bench-%%%%-%%%%");
  return machine;
}

void BM_AckPayloadTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_ack_payload({true, 0}));
}
BENCHMARK(BM_AckPayloadTrue);

void BM_AckPayloadStatus(benchmark::State& state) {
  status_machine();
  const Json::Value status = bnw_status_json();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json::Value payload = status;
    state.ResumeTiming();
    const std::string text = make_ack_payload({std::move(payload), 0});
    bytes = text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["devices"] = static_cast<double>(ka_devices().size());
  state.counters["nozzles"] = static_cast<double>(ka_nozzles().size());
}
BENCHMARK(BM_AckPayloadStatus)->Unit(benchmark::kMicrosecond);

void BM_ActionBnwInfo(benchmark::State& state) {
  status_machine();
  for (auto _ : state) benchmark::DoNotOptimize(api_action_bnw_info());
}
BENCHMARK(BM_ActionBnwInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace api_actions_bench
