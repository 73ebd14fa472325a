// The input road of the automatic run on a tq05a in Tray-to-Tray with eight devices of eight
// sockets and a job, a project and a session open, all three quotas watched: the admission and
// one planning iteration for a device (nothing moves), and one whole input iteration for one
// chip (plan, move, pick, transfer) on the simulated card, whose moves take no time.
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
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"
#include "run/brave_input_admission.h"
#include "run/brave_input_pick.h"
#include "run/brave_input_plan.h"

namespace {

struct input_home {
  input_home() : machine("run-input-bench-%%%%-%%%%") {
    bench_units_open();
    machine_conf.automatic_use_job_check = true;
    machine_conf.automatic_use_project_check = true;
    machine_conf.automatic_use_session_check = true;
    machine_conf.automatic_use_extra_logic_verification = true;
    machine_conf.nozzle_vacuum_test = false;
    machine_conf.fake_nozzle_issucked_max = -1;
    motion_set_machine_safe(true);
    device = ka_devices().at("A1");
  }
  bench_engine_machine machine;
  std::shared_ptr<CKaDevice> device;
};

input_home& home() {
  static input_home h;
  return h;
}

void BM_AdmissionAndOnePlanOfEightSocketDevice(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) {
    benchmark::DoNotOptimize(can_we_pick_any_ic_to(h.device));
    benchmark::DoNotOptimize(f_check_plan_sockets(f_cap_plan_by_quota(brave::f_pick_from_input_1(h.device))));
  }
}
BENCHMARK(BM_AdmissionAndOnePlanOfEightSocketDevice)->Unit(benchmark::kMicrosecond);

// Each iteration picks one chip for the first socket and then puts the machine back: the chip
// off the nozzle and the tray's cursor rewound.
void BM_OneInputIterationPerChip(benchmark::State& state) {
  auto& h = home();
  const auto tray = ka_tray();
  const auto nozzle = ka_nozzles().front();
  for (auto _ : state) {
    brave::f_action_pick_from_input(brave::f_pick_from_input_1(h.device));
    state.PauseTiming();
    if (nozzle->Payload()) nozzle->Unload();
    tray->pick_next_set(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OneInputIterationPerChip)->Unit(benchmark::kMicrosecond);

}  // namespace
