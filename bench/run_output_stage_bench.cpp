// The output stage of the automatic run on a tq05x ("M8", four nozzles) in Tray-to-Tray, on the
// simulated card whose moves take no time: one chip through the output placing with its
// booking, the stage for four carried chips with nothing left in the devices, and the pairing
// filters with the single output pair over a device whose eight sockets hold finished chips.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_machine.h"
#include "config/config.h"
#include "device/ka_device.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_ng_ratio.h"
#include "head/ka_nozzle.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "media/kio_manual_tray.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "records/job.h"
#include "records/parcel.h"
#include "run/brave_output_pairs.h"
#include "run/brave_output_stage.h"
#include "run/brave_seams.h"

namespace {

// Built once by home() and shared by the three benchmarks below, so each of them has to clear away
// the chips it loaded, or the next one starts from a different machine.
struct stage_home {
  stage_home() : home("tq05x", "run-output-stage-bench-%%%%-%%%%") {
    bnw_boot_links_install();
    options_set_machine_io("Tray-to-Tray");
    options_set_machine_io_model("M8");
    options_set_automatic_multipick(4);
    avatar = ka_avatar_make(machine_code());
    avatar->Create();
    avatar->Conf_Load();
    avatar->Open();
    bnw::bnw_setup();
    machine_conf.nozzle_vacuum_test = false;
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.gateguard_used = false;
    machine_conf.nozzle_check_after_place_at_slot = false;
    options_set_automatic_vision_empty_check(false);
    options_set_automatic_device(false);
    motion_set_machine_safe(true);
    lua_init();
    // Routes by status code alone: code 0 returns 0, any other code returns 1.
    luab::run(lua_state(), "function parcel_triage(code, n) return code == 0 and 0 or 1 end", "=bench");
    Json::Value job(Json::objectValue);
    job["name"] = "run-output-stage-bench";
    job["info"] = Json::Value(Json::objectValue);
    // Far above the number of chips the iterations book, so the job's quantity stays out of reach
    // however long the benchmark runs.
    job["qty"]["qty"] = 1000000000;
    job["qty"]["ctrl"] = 0;
    job_new(job);
    ng_ratio_db_open();
    device = ka_devices().at("A1");
    // With equal nozzle offsets and one position for all sockets, any nozzle and socket pair up at
    // the same head position, so the tolerance filters have no distance to reject.
    for (const auto& n : ka_nozzles()) n->offset_slot().set_org(0, 0, 0);
    for (const auto& [name, socket] : device->GetSlotMap()) socket->set_org(100, 50, 10);
  }
  // The chip back on its nozzle, the output medium's cells empty and its cursor at the start.
  void clear_outputs() {
    // A medium found in both lists is simply cleared twice: the second pass meets empty cells and
    // sets the cursor to 0 again. Nozzles are not touched here.
    for (const auto& list : {io_sinks(), io_ng_sinks()})
      for (const auto& m : list)
        if (m) {
          for (const auto& [name, s] : m->GetSlotMap())
            if (s->Payload()) s->Unload();
          m->place_next_set(0);
        }
  }
  // Hands out only the record's id, which is what nozzles and sockets are loaded with. The
  // destination is the same for every chip, whichever nozzle or socket it goes to.
  static int64_t chip(int32_t code) {
    CParcel c;
    c.set_status_code(code);
    c.set_dest_socket("A1_M8_M1");
    return c.id();
  }
  // Declared first and so destroyed last, after the avatar and the device have been released.
  bench_machine_home home;
  std::shared_ptr<CKaAvatar> avatar;
  std::shared_ptr<CKaDevice> device;
};

stage_home& home() {
  static stage_home h;
  return h;
}

void BM_OneChipPlacedAndBooked(benchmark::State& state) {
  auto& h = home();
  const auto nozzle = ka_nozzles().front();
  for (auto _ : state) {
    state.PauseTiming();
    nozzle->Load(stage_home::chip(0));
    state.ResumeTiming();
    output_placeto_slot(nozzle);
    state.PauseTiming();
    h.clear_outputs();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OneChipPlacedAndBooked)->Unit(benchmark::kMicrosecond);

void BM_StageForFourCarriedChips(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) {
    state.PauseTiming();
    int32_t code = 0;
    // The codes count up from 0 over the nozzles: with four, the chips get 0, 1, 2 and 3, so
    // parcel_triage returns 0 for the first and 1 for the other three.
    for (const auto& n : ka_nozzles()) n->Load(stage_home::chip(code++));
    state.ResumeTiming();
    from_device_to_output();
    state.PauseTiming();
    h.clear_outputs();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StageForFourCarriedChips)->Unit(benchmark::kMicrosecond);

void BM_PairingOverEightFinishedSockets(benchmark::State& state) {
  auto& h = home();
  for (const auto& [name, socket] : h.device->GetSlotMap())
    if (!socket->Payload()) socket->Load(stage_home::chip(0));
  output_plan_t plan;
  const auto nozzles = ka_nozzles();
  auto socket = h.device->GetSlotMap().begin();
  // Pairs nozzles with sockets in map order without testing for the end, so the device needs at
  // least as many sockets as there are nozzles; here four of eight are used.
  for (const auto& n : nozzles) plan.push_back({n, (socket++)->second, nullptr});
  size_t kept = 0;
  for (auto _ : state) {
    kept += f_output_pairs_in_tolerance(f_output_pairs_with_room(plan)).size();
    kept += f_input_pairs_in_tolerance(plan).size();
    kept += f_output_pairs_for_device(h.device).size();
  }
  // Using the summed sizes keeps the compiler from dropping the filter calls.
  benchmark::DoNotOptimize(kept);
  // The stage benchmark counts on empty devices, so the sockets are emptied again.
  for (const auto& [name, s] : h.device->GetSlotMap())
    if (s->Payload()) s->Unload();
}
BENCHMARK(BM_PairingOverEightFinishedSockets)->Unit(benchmark::kMicrosecond);

}  // namespace
