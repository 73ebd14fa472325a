// The variant head's ten pick and place sequences with one nozzle on the built-in simulated card,
// where every pause returns at once: the CPU time of the steps themselves (options, card calls,
// nozzle operations, the vacuum check). Also a whole height probe and one call of the variant's
// wait on that card.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "config/config.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "machine/ka_head_tq02.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "options/options.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace machine_tq02_bench {

namespace {

struct variant_rig {
  variant_rig() {
    bench_env_open("variant-head-bench-%%%%-%%%%", "tq02");
    conf_init();
    machine_conf.comizoa_mounted = "fake";
    machine_conf.safe_z = 10.0;
    machine_conf.physical_limit = "1000 1000 50";
    machine_conf.machine_air_ensure = false;
    machine_conf.machine_door_ensure = false;
    comizoa_init();
    // The built-in card reads input n from output n + 32: the clamp sensor reports in position.
    _cmmDoPutOne(static_cast<int>(conf_nozzle1_clamp_sensor_i()) + 32, 1);
    nozzles.push_back(std::make_shared<CKaNozzle_brellund>("Nozzle1", nullptr));
    head = std::make_shared<CKaHead_brellund>(nozzles);
    head->Conf_Load();
    motion_set_machine_safe(true);
  }
  ka_nozzle_list nozzles;
  std::shared_ptr<CKaHead_brellund> head;
};

variant_rig& rig() {
  static variant_rig r;
  return r;
}

enum hook { pick_slot, place_slot, pick_socket, place_socket };

// code: the machine code whose set runs; safe: the layout is one of tq02_safe_pp's words.
void run_sequence(benchmark::State& state, int code, hook h, bool safe) {
  variant_rig& r = rig();
  machine_code_override(code);
  machine_conf.tq02_safe_pp = safe ? options_get_machine_io_label() : std::string();
  const std::vector<int> nozzle_set = {0};
  std::vector<int> failed;
  for (auto _ : state) {
    switch (h) {
      case pick_slot: r.head->real_pick_from_slot(20.0, nozzle_set, failed, 0); break;
      case place_slot: r.head->real_place_to_slot(20.0, nozzle_set, failed, 0); break;
      case pick_socket: r.head->real_pick_from_socket(20.0, nozzle_set, failed, 0); break;
      case place_socket: r.head->real_place_to_socket(20.0, nozzle_set, failed, 0); break;
    }
    benchmark::DoNotOptimize(failed.data());
  }
  machine_code_override(-1);
}

// The code of the first model whose variant head runs the given sequence set.
int set_code(variant_sequences set) {
  for (const model_row& row : model_rows())
    if (row.variant_set == set) return row.code;
  return -1;
}

}  // namespace

BENCHMARK_CAPTURE(run_sequence, pick_from_slot_110, set_code(variant_sequences::first), pick_slot, false);
BENCHMARK_CAPTURE(run_sequence, place_to_slot_110, set_code(variant_sequences::first), place_slot, false);
BENCHMARK_CAPTURE(run_sequence, pick_from_socket_110, set_code(variant_sequences::first), pick_socket, false);
BENCHMARK_CAPTURE(run_sequence, place_to_socket_110, set_code(variant_sequences::first), place_socket, false);
BENCHMARK_CAPTURE(run_sequence, pick_from_slot_111, set_code(variant_sequences::second), pick_slot, false);
BENCHMARK_CAPTURE(run_sequence, place_to_slot_111, set_code(variant_sequences::second), place_slot, false);
BENCHMARK_CAPTURE(run_sequence, pick_from_socket_111, set_code(variant_sequences::second), pick_socket, false);
BENCHMARK_CAPTURE(run_sequence, place_to_socket_111, set_code(variant_sequences::second), place_socket, false);
BENCHMARK_CAPTURE(run_sequence, pick_from_socket_111_safe, set_code(variant_sequences::second), pick_socket, true);
BENCHMARK_CAPTURE(run_sequence, place_to_socket_111_safe, set_code(variant_sequences::second), place_socket, true);

// A whole probe on the built-in card (its vacuum answers are random draws, so the number of
// descent polls varies from run to run); the polls do not pause there.
static void probe_on_fake_card(benchmark::State& state) {
  variant_rig& r = rig();
  machine_code_override(set_code(variant_sequences::second));
  double out_z = 0.0;
  for (auto _ : state) {
    r.head->auto_height(nullptr, 40.0, out_z, 0);
    benchmark::DoNotOptimize(out_z);
  }
  machine_code_override(-1);
}
BENCHMARK(probe_on_fake_card);

static void wait_round_on_fake_card(benchmark::State& state) {
  rig();
  const ka_conditions conditions = {[] { return true; }};
  for (auto _ : state) tq02::f_wait_for_bool(conditions, 1000, true);
}
BENCHMARK(wait_round_on_fake_card);

}  // namespace machine_tq02_bench
