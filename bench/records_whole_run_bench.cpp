// The records write-behind in a whole run: the same 64-chip run (see bench_whole_run.h) with the
// placed chips written as the run goes and without (only the run-end write), alternated in one
// process. Prints the engine thread's processor time per chip (the run's control time) and the
// wall time per chip of each, their best of the rounds, and how much the write-behind adds, as
// "per_chip_cpu_ms_with=<v> per_chip_cpu_ms_without=<v> growth=<percent>".
#include <algorithm>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_whole_run.h"
#include "records/production_state.h"

namespace {

using namespace bench_whole_run;

void BM_WholeRunWithAndWithoutTheWriteBehind(benchmark::State& state) {
  static whole_home home("records-whole-run-bench-%%%%-%%%%");
  constexpr int kRounds = 3;
  double cpu[2] = {1e300, 1e300}, wall[2] = {1e300, 1e300};
  std::string end;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round)
      for (int with = 0; with < 2; ++with) {
        production_state_write_behind(with == 1);
        const run_figures f = whole_run(home.peers, true, false);
        if (f.end != "Job done.") end = f.end;
        cpu[with] = std::min(cpu[with], f.engine_cpu_ms / kChips);
        wall[with] = std::min(wall[with], f.wall_ms / kChips);
      }
  }
  production_state_write_behind(true);
  if (!end.empty()) state.SkipWithError(("a run ended with: " + end).c_str());
  state.counters["cpu_ms_per_chip_with"] = cpu[1];
  state.counters["cpu_ms_per_chip_without"] = cpu[0];
  std::printf("per_chip_cpu_ms_with=%.4f per_chip_cpu_ms_without=%.4f growth=%.1f%%\n", cpu[1], cpu[0],
              100.0 * (cpu[1] - cpu[0]) / cpu[0]);
  std::printf("wall_ms_per_chip_with=%.4f wall_ms_per_chip_without=%.4f growth=%.1f%%\n", wall[1], wall[0],
              100.0 * (wall[1] - wall[0]) / wall[0]);
  std::fflush(stdout);
}
BENCHMARK(BM_WholeRunWithAndWithoutTheWriteBehind)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
