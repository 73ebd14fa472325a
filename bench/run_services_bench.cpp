// The run's checkpoint timings: taking one with the switch off (what every road operation pays
// when timings are not wanted) and on, and appending one "perform.csv" block of a step's 40
// entries.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>

#include "bench_env.h"
#include "core/paths.h"
#include "run/brave_services.h"

namespace {

void checkpoint_off(benchmark::State& state) {
  brave_checkpoint_enabled = false;
  brave_checkpoints.clear();
  for (auto _ : state) brave_checkpoint("input_nozzleto_socket+");
  benchmark::DoNotOptimize(brave_checkpoints.size());
}
BENCHMARK(checkpoint_off);

void checkpoint_on(benchmark::State& state) {
  brave_checkpoint_enabled = true;
  brave_checkpoints.clear();
  for (auto _ : state) {
    brave_checkpoint("input_nozzleto_socket+");
    // A step holds a few dozen entries before the cycle empties the list.
    if (brave_checkpoints.size() >= 64) {
      state.PauseTiming();
      brave_checkpoints.clear();
      state.ResumeTiming();
    }
  }
  brave_checkpoints.clear();
}
BENCHMARK(checkpoint_on);

void checkpoint_csv_block_of_40(benchmark::State& state) {
  static const bool opened = (bench_env_open("run-services-%%%%-%%%%"), true);
  benchmark::DoNotOptimize(opened);
  brave_checkpoints.clear();
  for (int i = 0; i < 20; ++i) {
    const std::string label = "output_pickfrom_socket" + std::to_string(i);
    brave_checkpoints.push_back({label + "+", 1'000'000'000LL + i * 2'000'000LL});
    brave_checkpoints.push_back({label + "-", 1'000'000'000LL + i * 2'000'000LL + 1'234'567LL});
  }
  for (auto _ : state) brave_checkpoint_csv();
  state.counters["bytes"] = static_cast<double>(boost::filesystem::file_size(path_output() / "perform.csv"));
  brave_checkpoints.clear();
}
BENCHMARK(checkpoint_csv_block_of_40);

}  // namespace
