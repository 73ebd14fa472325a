// The automatic run's cycle: one pass with every check and the step stood in for, on a tq05a
// with eight devices of eight sockets and a 20 x 20 input tray (the cost left is the hand-over,
// the media refresh's reads of the stored flags and the limits' walk of every socket); and the
// session's close with 10,000 live parcels to write back.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench_machine.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "options/options.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "run/bnw_automatic.h"
#include "run/brave_cycle.h"
#include "run/brave_hooks.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"

namespace {

struct cycle_home {
  cycle_home() : home("tq05a", "run-cycle-bench-%%%%-%%%%") {
    bnw_boot_links_install();
    options_set_machine_io("Tray-to-Tray");
    options_set_machine_io_model("M8");
    options_set_io_tray_rows(20);
    options_set_io_tray_cols(20);
    avatar = ka_avatar_make(machine_code());
    avatar->Create();
    avatar->Conf_Load();
    avatar->Open();
    bnw::bnw_setup();
    brave_seams_t& t = brave_seams();
    for (auto& c : t.checks) c.run = [] {};
    t.check_device = [](const std::shared_ptr<CKaDevice>&) {};
    t.swing = [] {};
    brave_checkpoint_enabled.store(false);
    Json::Value project(Json::objectValue);
    project["name"] = "P";
    project["info"] = Json::Value(Json::objectValue);
    project["qty"] = 100;
    project_new(project);
    Json::Value job(Json::objectValue);
    job["name"] = "J";
    job["info"] = Json::Value(Json::objectValue);
    job["qty"] = 100;
    job_new(job);
  }
  bench_machine_home home;
  std::shared_ptr<CKaAvatar> avatar;
};

cycle_home& home() {
  static cycle_home h;
  return h;
}

void BM_CyclePassWithStandIns(benchmark::State& state) {
  home();
  handover_token.wait();  // the run holds it
  for (auto _ : state) brave_cycle_pass();
  handover_token.post();
  state.counters["devices"] = static_cast<double>(io_devices().size());
}
BENCHMARK(BM_CyclePassWithStandIns)->Unit(benchmark::kMicrosecond);

void BM_SessionStopWithLiveParcels(benchmark::State& state) {
  home();
  std::vector<CParcel> parcels(10000);
  for (auto _ : state) {
    state.PauseTiming();
    brave_session_start();
    state.ResumeTiming();
    brave_session_stop();
  }
  state.counters["parcels"] = static_cast<double>(parcels.size());
}
BENCHMARK(BM_SessionStopWithLiveParcels)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
