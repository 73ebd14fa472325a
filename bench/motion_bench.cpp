// Motion work done often: parsing a speed profile text (before nearly every move) and building
// the status text (with every servo alarm); on the built-in simulator, so only our own cost counts.
#include <benchmark/benchmark.h>

#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"

static void parse_speed_profile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(motion_parse_speed_cfg("-1 0.5 0.25 0.25"));
}
BENCHMARK(parse_speed_profile);

static void status_text(benchmark::State& state) {
  comizoa_fake_load();
  for (auto _ : state) benchmark::DoNotOptimize(motion_status_text());
}
BENCHMARK(status_text);
