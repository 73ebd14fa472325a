// The input stage's placing on a tq05a in Tray-to-Tray on the simulated card, whose moves take
// no time: one chip put into a socket with its footprint job already processed, the wait for a
// processed job, and the whole stage picking two chips and putting them into one device.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench_engine.h"
#include "config/config.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "head/ka_nozzle.h"
#include "media/kio_manual_tray.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"
#include "run/brave_hooks.h"
#include "run/brave_input_stage.h"
#include "run/brave_vision_result.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

namespace {

struct place_home {
  place_home() : machine("run-place-bench-%%%%-%%%%") {
    bench_units_open();
    machine_conf.nozzle_vacuum_test = false;
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.fake_nozzle_isnotsucked_max = -1;
    options_set_automatic_device(false);
    options_set_automatic_vision_empty_check(false);
    motion_set_machine_safe(true);
    bnw_visiton_init();
    bnw_visiton_reload();
    // Only the front row of nozzles: with the seeded positions the back row cannot reach a
    // site's first row of sockets.
    const auto nozzles = ka_nozzles();
    for (size_t n = 2; n < nozzles.size(); ++n) {
      nozzles[n]->Use(false);
      nozzles[n]->Sync_Used();
    }
    device = ka_devices().at("A2");
    for (const auto& [name, d] : ka_devices()) {
      d->Use(name == "A2");
      d->Sync_Used();
    }
  }
  bench_engine_machine machine;
  std::shared_ptr<CKaDevice> device;
};

place_home& home() {
  static place_home h;
  return h;
}

std::shared_ptr<vision_job> processed_job() {
  auto j = std::make_shared<vision_job>();
  j->result = true;
  j->error = VJ_OK;
  j->processed = true;
  j->x = 2;
  j->y = -1;
  j->angle = 0.5;
  return j;
}

// Each iteration puts one chip from the first nozzle into A2 M1; the socket is emptied and a new
// chip loaded outside the timing.
void BM_OneChipIntoASocket(benchmark::State& state) {
  auto& h = home();
  options_set_automatic_vision(true);
  const auto nozzle = ka_nozzles().front();
  const auto socket = h.device->GetSlotMap().at("M1");
  for (auto _ : state) {
    state.PauseTiming();
    CParcel chip;
    chip.set_dest_socket(socket->node_name());
    nozzle->Load(chip.id());
    footprint_jobs[0] = processed_job();
    state.ResumeTiming();
    brave::f_place_to_socket(nozzle);
    state.PauseTiming();
    socket->Unload();
    state.ResumeTiming();
  }
  footprint_jobs.clear();
}
BENCHMARK(BM_OneChipIntoASocket)->Unit(benchmark::kMicrosecond);

void BM_ResultOfAProcessedJob(benchmark::State& state) {
  home();
  footprint_jobs[0] = processed_job();
  for (auto _ : state) benchmark::DoNotOptimize(brave::f_vision_result(0));
  footprint_jobs.clear();
}
BENCHMARK(BM_ResultOfAProcessedJob)->Unit(benchmark::kMicrosecond);

// Two chips picked and put into A2 per iteration, without the fixed camera; the device is
// emptied and the tray rewound outside the timing.
void BM_StageOfTwoNozzlesIntoOneDevice(benchmark::State& state) {
  auto& h = home();
  options_set_automatic_vision(false);
  const auto tray = ka_tray();
  for (auto _ : state) {
    from_input_to_device();
    state.PauseTiming();
    h.device->Reset();
    for (const auto& n : ka_nozzles())
      if (n->Payload()) n->Unload();
    tray->pick_next_set(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StageOfTwoNozzlesIntoOneDevice)->Unit(benchmark::kMicrosecond);

}  // namespace
