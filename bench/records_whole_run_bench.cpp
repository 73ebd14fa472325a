// The records write-behind in a whole run: the same 64-chip run (see bench_whole_run.h) without
// the placed chips written as the run goes (only the run-end write), with them written as the
// production program does (the chips of 200 ms in one batch), and with batches of 1 ms. The
// stand-ins place a chip every few milliseconds, so the 200 ms batches are few here; on a
// machine a chip takes longer than that, each batch holds about one chip, and the last variant,
// where almost every chip is written on its own, is what a chip costs there. The variants
// alternate in one process, each round starting with another. Prints the engine thread's
// processor time per chip (the run's control time) and the wall time per chip of each, their
// best of the rounds, and how much the write-behind adds, as
// "per_chip_cpu_ms_with=<v> per_chip_cpu_ms_without=<v> growth=<percent>" and
// "per_chip_cpu_ms_each_chip_alone=<v> per_chip_cpu_ms_without=<v> growth=<percent>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_whole_run.h"
#include "records/production_state.h"

namespace {

using namespace bench_whole_run;

enum variant { without, with, each_chip_alone, variants };

void BM_WholeRunWithAndWithoutTheWriteBehind(benchmark::State& state) {
  static whole_home home("records-whole-run-bench-%%%%-%%%%");
  constexpr int kRounds = 5;
  constexpr std::chrono::milliseconds kGather{200};
  double cpu[variants], wall[variants];
  std::fill(std::begin(cpu), std::end(cpu), 1e300);
  std::fill(std::begin(wall), std::end(wall), 1e300);
  std::string end;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round)
      for (int i = 0; i < variants; ++i) {
        // Each round starts with another variant, so none always runs after the same one.
        const int v = (round + i) % variants;
        production_writer_settings writer;
        writer.write_behind = v != without;
        writer.gather = v == each_chip_alone ? std::chrono::milliseconds(1) : kGather;
        production_state_start(writer);
        const run_figures f = whole_run(home.peers, true, false);
        production_state_stop();
        if (f.end != "Job done.") end = f.end;
        cpu[v] = std::min(cpu[v], f.engine_cpu_ms / kChips);
        wall[v] = std::min(wall[v], f.wall_ms / kChips);
      }
  }
  if (!end.empty()) state.SkipWithError(("a run ended with: " + end).c_str());
  state.counters["cpu_ms_per_chip_with"] = cpu[with];
  state.counters["cpu_ms_per_chip_each_chip_alone"] = cpu[each_chip_alone];
  state.counters["cpu_ms_per_chip_without"] = cpu[without];
  const auto growth = [](double a, double b) { return 100.0 * (a - b) / b; };
  std::printf("per_chip_cpu_ms_with=%.4f per_chip_cpu_ms_without=%.4f growth=%.1f%%\n", cpu[with], cpu[without],
              growth(cpu[with], cpu[without]));
  std::printf("per_chip_cpu_ms_each_chip_alone=%.4f per_chip_cpu_ms_without=%.4f growth=%.1f%%\n",
              cpu[each_chip_alone], cpu[without], growth(cpu[each_chip_alone], cpu[without]));
  std::printf("wall_ms_per_chip_with=%.4f wall_ms_per_chip_without=%.4f growth=%.1f%%\n", wall[with], wall[without],
              growth(wall[with], wall[without]));
  std::printf("wall_ms_per_chip_each_chip_alone=%.4f wall_ms_per_chip_without=%.4f growth=%.1f%%\n",
              wall[each_chip_alone], wall[without], growth(wall[each_chip_alone], wall[without]));
  std::fflush(stdout);
}
BENCHMARK(BM_WholeRunWithAndWithoutTheWriteBehind)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
