// Option reads as the head makes them on every move: a per-layout option typed and as
// text, a motion profile, and a whole JSON snapshot.
#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "options/options.h"
#include "options/options_json.h"

namespace {

// One settings database for the whole run, in a folder of its own.
void open_once() {
  static bool done = [] {
    bench_env_open("options-bench-%%%%-%%%%");
    // Every key in the cache, as after the first move of a run.
    (void)options_to_json();
    return true;
  }();
  (void)done;
}

void BM_typed_read_per_layout(benchmark::State& state) {
  open_once();
  for (auto _ : state) benchmark::DoNotOptimize(options_get_motion_pp_pick_gap_at_slot());
}
BENCHMARK(BM_typed_read_per_layout);

void BM_text_read_per_layout(benchmark::State& state) {
  open_once();
  for (auto _ : state) benchmark::DoNotOptimize(options_get_motion_pp_pick_gap_at_slot_s());
}
BENCHMARK(BM_text_read_per_layout);

void BM_profile_read_per_layout(benchmark::State& state) {
  open_once();
  for (auto _ : state) benchmark::DoNotOptimize(options_get_motion_pp_pick_descend_cfg_z_at_slot());
}
BENCHMARK(BM_profile_read_per_layout);

void BM_typed_read_machine_wide(benchmark::State& state) {
  open_once();
  for (auto _ : state) benchmark::DoNotOptimize(options_get_clamp_on_wait());
}
BENCHMARK(BM_typed_read_machine_wide);

void BM_media_mode_read(benchmark::State& state) {
  open_once();
  for (auto _ : state) benchmark::DoNotOptimize(options_get_machine_io());
}
BENCHMARK(BM_media_mode_read);

void BM_snapshot(benchmark::State& state) {
  open_once();
  for (auto _ : state) benchmark::DoNotOptimize(options_to_json());
}
BENCHMARK(BM_snapshot);

}  // namespace
