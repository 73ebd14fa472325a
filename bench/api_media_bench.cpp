// The media, slot, nozzle and cell queries on a whole machine (eight devices of eight sockets,
// four nozzles, the trays): a slot's flag, read and set, looked up through the media list
// built afresh each time; a cell's position; the nozzle set of a pick from an array and an
// object of four; and the tower light on the simulated card.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "api/act_head.h"
#include "api/act_io.h"
#include "api/querys_media.h"
#include "bench_engine.h"
#include "machine/ka_avatar.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_media_bench {

namespace {

using bench_opt = std::optional<std::string>;

bench_engine_machine& media_machine() {
  static bench_engine_machine machine("api-media-bench-%%%%-%%%%");
  return machine;
}

// The last socket of the last device: the walk passes every medium and every socket before it.
void BM_SlotUsed(benchmark::State& state) {
  media_machine();
  const bench_opt io("D2"), slot("M8");
  for (auto _ : state) benchmark::DoNotOptimize(qry_slot_used(io, slot));
  state.counters["media"] = static_cast<double>(querys_io_list().size());
}
BENCHMARK(BM_SlotUsed)->Unit(benchmark::kMicrosecond);

// Sets a medium's flag (both layouts' keys) and sends its event.
void BM_IoUse(benchmark::State& state) {
  media_machine();
  const bench_opt io("D2"), use("1");
  for (auto _ : state) benchmark::DoNotOptimize(qry_io_use(io, use));
}
BENCHMARK(BM_IoUse)->Unit(benchmark::kMicrosecond);

void BM_CellPos(benchmark::State& state) {
  media_machine();
  const bench_opt cell("Tray_01:01");
  for (auto _ : state) benchmark::DoNotOptimize(qry_cell_pos(cell));
}
BENCHMARK(BM_CellPos)->Unit(benchmark::kMicrosecond);

void BM_NozzleSetArray(benchmark::State& state) {
  const bench_opt text("[0,1,2,3]");
  for (auto _ : state) benchmark::DoNotOptimize(act_nozzle_set(text));
}
BENCHMARK(BM_NozzleSetArray);

void BM_NozzleSetObject(benchmark::State& state) {
  const bench_opt text(R"({"d":3,"c":2,"b":1,"a":0})");
  for (auto _ : state) benchmark::DoNotOptimize(act_nozzle_set(text));
}
BENCHMARK(BM_NozzleSetObject);

void BM_AlarmWith(benchmark::State& state) {
  media_machine();
  const bench_opt on("1"), off("0");
  for (auto _ : state) benchmark::DoNotOptimize(act_alarm_with(on, off, on, off));
}
BENCHMARK(BM_AlarmWith)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace api_media_bench
