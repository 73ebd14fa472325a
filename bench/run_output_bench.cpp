// The output road of the automatic run on a tq05x ("M8", four nozzles) in Tray-to-Tray: the
// "M8" planner over a device whose eight sockets all hold a passed chip, with four free
// nozzles and a trip that only moves the records (counting the reject-routing questions of
// one unload pass), and one single-pair trip (travel, pick, transfer) on the simulated card,
// whose moves take no time.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_machine.h"
#include "config/config.h"
#include "device/ka_device.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "head/ka_nozzle.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "media/kio_manual_tray.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "records/parcel.h"
#include "run/brave_output_pick.h"
#include "run/brave_output_plan.h"

namespace {

struct output_home {
  output_home() : home("tq05x", "run-output-bench-%%%%-%%%%") {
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
    motion_set_machine_safe(true);
    lua_init();
    luab::run(lua_state(), "calls = 0 function parcel_triage(code, n) calls = calls + 1 return code == 0 and 0 or 1 end",
              "=bench");
    device = ka_devices().at("A1");
    // One head position for every pair, so the tolerance filter keeps whole plans.
    for (const auto& n : ka_nozzles()) n->offset_slot().set_org(0, 0, 0);
    for (const auto& [name, socket] : device->GetSlotMap()) {
      socket->set_org(100, 50, 10);
      CParcel chip;
      chip.set_status_code(0);
      socket->Load(chip.id());
      chips.emplace_back(socket, chip.id());
    }
  }
  // Every chip back into its socket, the nozzles empty and the output tray empty again.
  void put_back() {
    for (const auto& n : ka_nozzles())
      if (n->Payload()) n->Unload();
    for (const auto& [socket, id] : chips)
      if (!socket->Payload()) socket->Load(id);
    ka_tray()->place_next_set(0);
  }
  int64_t routing_calls() {
    luab::run(lua_state(), "__calls = tostring(calls)", "=bench");
    lua_getglobal(lua_state(), "__calls");
    const int64_t n = std::stoll(lua_tostring(lua_state(), -1));
    lua_pop(lua_state(), 1);
    return n;
  }
  bench_machine_home home;
  std::shared_ptr<CKaAvatar> avatar;
  std::shared_ptr<CKaDevice> device;
  std::vector<std::pair<std::shared_ptr<CSlot>, int64_t>> chips;
};

output_home& home() {
  static output_home h;
  return h;
}

void BM_PlanUnloadM8OverAFullDevice(benchmark::State& state) {
  auto& h = home();
  const output_trip_fn move_records = [](const output_plan_t& plan) {
    for (const auto& entry : plan) entry.nozzle->Load(entry.slot->Unload());
  };
  const int64_t before = h.routing_calls();
  int64_t passes = 0;
  for (auto _ : state) {
    plan_unload_m8(h.device, move_records);
    ++passes;
    state.PauseTiming();
    h.put_back();
    state.ResumeTiming();
  }
  state.counters["routing_calls_per_pass"] =
      passes ? static_cast<double>(h.routing_calls() - before) / static_cast<double>(passes) : 0.0;
}
BENCHMARK(BM_PlanUnloadM8OverAFullDevice)->Unit(benchmark::kMicrosecond);

void BM_OneSinglePairTrip(benchmark::State& state) {
  auto& h = home();
  const output_plan_t plan{{ka_nozzles().front(), h.device->GetSlotMap().at("M1"), nullptr}};
  for (auto _ : state) {
    output_pick_pairs(plan);
    state.PauseTiming();
    h.put_back();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OneSinglePairTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
