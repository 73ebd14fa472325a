// One pick and one place with all four nozzles on the built-in simulated card, where every wait
// returns at once: the CPU time of the sequences themselves (options, speed, card calls, nozzles).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "config/config.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"

namespace {

struct head_rig {
  head_rig() {
    bench_env_open("head-bench-%%%%-%%%%");
    conf_init();
    machine_conf.comizoa_mounted = "fake";
    comizoa_init();
    for (int i = 0; i < 4; ++i)
      nozzles.push_back(std::make_shared<CKaNozzle>("Nozzle" + std::to_string(i + 1),
                                                    std::make_shared<CRotateAxis>(4 + i, 3600)));
    head = std::make_shared<CKaHead>(nozzles);
    head->Conf_Load();
    motion_set_machine_safe(true);
  }
  ka_nozzle_list nozzles;
  std::shared_ptr<CKaHead> head;
};

head_rig& rig() {
  static head_rig r;
  return r;
}

const std::vector<int> all_nozzles = {0, 1, 2, 3};

}  // namespace

static void pick_four_nozzles(benchmark::State& state) {
  head_rig& r = rig();
  std::vector<int> result;
  for (auto _ : state) {
    r.head->real_pick_from_slot(machine_conf.safe_z / 2, all_nozzles, result, 0);
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(pick_four_nozzles);

static void place_four_nozzles(benchmark::State& state) {
  head_rig& r = rig();
  std::vector<int> result;
  for (auto _ : state) {
    r.head->real_place_to_slot(machine_conf.safe_z / 2, all_nozzles, result, 0);
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(place_four_nozzles);
