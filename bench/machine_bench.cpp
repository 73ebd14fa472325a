// The machine instance: one Create to Release cycle (Create, Conf_Load, Open, Close, Release)
// per model on the simulated card with fake cameras, which is what a reload costs without the
// boot; the body check on eight axes; and one chip-in-slot check of an empty socket against the
// in-process matching service.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench_env.h"
#include "bench_machine.h"
#include "bench_matching.h"
#include "config/config.h"
#include "core/io_service.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "device/ka_device.h"
#include "machine/ka_avatar.h"
#include "machine/ka_vision_links.h"
#include "motion/api_comizoa.h"
#include "motion/fp0r.h"
#include "motion/ka_motion.h"
#include "peer_sim.h"
#include "records/db_cv.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "vision/cv_utils.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace machine_bench {

namespace {

// A machine home of the model with the built-in simulated card, fake cameras, the shared I/O
// service and the vision queue.
using machine_home = bench_machine_home;

void cycle(benchmark::State& state, const char* model) {
  static machine_home home(model);
  for (auto _ : state) {
    auto avatar = ka_avatar_make(machine_code());
    avatar->Create();
    avatar->Conf_Load();
    avatar->Open();
    avatar->Close();
    avatar->Release();
  }
}

const char* bench_model() {
  const char* model = std::getenv("MACHINE_BENCH_MODEL");
  return model ? model : "tq05a";
}

// The model is fixed for the process when its home is made: MACHINE_BENCH_MODEL chooses it
// (tq05a, tq05ex, tq03; "fake" PLC link on tq03).
void BM_CreateToRelease(benchmark::State& state) { cycle(state, bench_model()); }
BENCHMARK(BM_CreateToRelease)->Unit(benchmark::kMillisecond);

void BM_BodyCheckEightAxes(benchmark::State& state) {
  static machine_home home(bench_model());
  for (auto _ : state) benchmark::DoNotOptimize(avatar_bodycheck());
}
BENCHMARK(BM_BodyCheckEightAxes);

void BM_ChipInSlotCheckOfAnEmptySocket(benchmark::State& state) {
  static machine_home home(bench_model());
  static peersim::server peers;
  static bool ready = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    db_cv_init();
    bench_matching_service(peers, "socket_cell", R"({"angle": 0.0, "result": true, "offset": {"x": 1.0, "y": -1.0}, "quality": 0.01})");
    machine_conf.cv_save = "all_stripped";
    motion_set_machine_safe(true);
    return true;
  }();
  (void)ready;
  auto avatar = ka_avatar_make(machine_code());
  avatar->Create();
  avatar->Conf_Load();
  avatar->Open();
  bnw_visiton_init();
  bnw_visiton_reload();
  const auto socket = ka_devices().begin()->second->GetSlotMap().begin()->second;
  for (auto _ : state) benchmark::DoNotOptimize(cv_chip_in_slot_check(socket));
  visiton_release();
  avatar->Close();
  avatar->Release();
}
BENCHMARK(BM_ChipInSlotCheckOfAnEmptySocket)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace machine_bench
