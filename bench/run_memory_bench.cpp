// The resident memory over a day of production, shortened: the whole run of bench_whole_run.h
// (64 chips on a tq05a with the stand-ins in the process) repeated job after job in one process.
// Prints after each job the resident memory, its anonymous part, what the allocator holds, how
// much of that is handed out and how much the databases hold ("job <n>: rss_kb=... anon_kb=...
// heap_kb=... in_use_kb=... sqlite_kb=..."),
// and the growth from the end of the first job to the end of the last per thousand chips as
// "rss_growth_kb_per_1000_chips=<value>" (the first job sets up what lives as long as the
// process: caches, pools, the threads' stacks). The program bounds the allocator at its start;
// the benchmark does the same, so that it measures what the program keeps (with
// KESTRANE_BENCH_UNBOUNDED set in its environment it does not, for the figure without them).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_whole_run.h"
#include "records/memory_bounds.h"

namespace {

using namespace bench_whole_run;

// One field of /proc/self/smaps_rollup ("Rss:", "Anonymous:"), in KiB.
long rollup_kb(const char* field) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  const std::string key = field;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

struct memory_figures {
  long rss_kb = 0;
  long anon_kb = 0;
  long heap_kb = 0;    // the allocator's arenas, the main one and the threads' ones
  long in_use_kb = 0;  // of which handed out
  long sqlite_kb = 0;  // of which the databases' (their page caches, mostly)
};

memory_figures memory_now() {
  const struct mallinfo2 m = mallinfo2();
  return {rollup_kb("Rss:"), rollup_kb("Anonymous:"), static_cast<long>((m.arena + m.hblkhd) / 1024),
          static_cast<long>((m.uordblks + m.hblkhd) / 1024), static_cast<long>(sqlite3_memory_used() / 1024)};
}

void BM_JobAfterJob(benchmark::State& state) {
  if (std::getenv("KESTRANE_BENCH_UNBOUNDED") == nullptr) memory_bounds_apply();
  static whole_home home("run-memory-bench-%%%%-%%%%");
  constexpr int kJobs = 12;
  std::vector<memory_figures> after;
  std::string end;
  for (auto _ : state) {
    const memory_figures before = memory_now();
    std::printf("before: rss_kb=%ld anon_kb=%ld heap_kb=%ld in_use_kb=%ld\n", before.rss_kb, before.anon_kb,
                before.heap_kb, before.in_use_kb);
    for (int job = 0; job < kJobs; ++job) {
      const run_figures f = whole_run(home.peers, true, false);
      if (f.end != "Job done.") end = f.end;
      after.push_back(memory_now());
      const auto& m = after.back();
      std::printf("job %d: rss_kb=%ld anon_kb=%ld heap_kb=%ld in_use_kb=%ld sqlite_kb=%ld\n", job + 1, m.rss_kb,
                  m.anon_kb, m.heap_kb, m.in_use_kb, m.sqlite_kb);
      std::fflush(stdout);
    }
  }
  if (!end.empty()) state.SkipWithError(("a run ended with: " + end).c_str());
  const double chips = static_cast<double>(kJobs - 1) * kChips;
  const auto per_1000 = [&](long memory_figures::*field) {
    return static_cast<double>(after.back().*field - after.front().*field) / chips * 1000.0;
  };
  state.counters["rss_growth_kb_per_1000_chips"] = per_1000(&memory_figures::rss_kb);
  std::printf("rss_growth_kb_per_1000_chips=%.1f\n", per_1000(&memory_figures::rss_kb));
  std::printf("in_use_growth_kb_per_1000_chips=%.1f\n", per_1000(&memory_figures::in_use_kb));
  std::fflush(stdout);
}
BENCHMARK(BM_JobAfterJob)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
