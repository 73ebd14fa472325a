// What a script pays to reach the machine's records and material flow: a job's field, a
// parcel's setter and getter (against the same calls in C++), a slot's member, and one
// element of the live nozzle view.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench_lua.h"
#include "bench_machine.h"
#include "core/json_utils.h"
#include "core/machine_id.h"
#include "lua/lua_bind.h"
#include "lua/lua_parcel.h"
#include "lua/lua_records.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine.h"
#include "media/kio_manual_tray.h"
#include "media/lua_slot.h"
#include "records/job.h"
#include "records/parcel.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace machine_script_types_bench {

namespace {

// A tq05a built and opened on the simulated card, a current job, and a state with the bindings.
struct script_types_home {
  script_types_home() : machine("tq05a", "machine-script-types-bench-%%%%-%%%%") {
    lua_records_install();
    lua_slot_install();
    lua_parcel_install();
    lua_machine_install();
    ka_avatar_set(ka_avatar_make(machine_code()));
    ka_avatar()->Create();
    ka_avatar()->Conf_Load();
    ka_avatar()->Open();
    Json::Value job;
    json_parse(R"({"name":"J","info":{},"qty":10})", job);
    job_new(job);
    lua_init();
    lua_State* L = lua_state();
    lua_push_slot(L, ka_tray()->GetSlotMap().begin()->second);
    luab::set_global(L, "cell");
    luab::run(L, R"lua(
      parcel = Parcel.new()
      nozzles = ka_nozzles_mut()
      function job_field() return this_job_info().pass end
      function parcel_pair() parcel:set_mark("m"); return parcel:get_mark() end
      function slot_member() return cell:IsUsed() end
      function nozzle_element() return nozzles[1] end
    )lua",
              "=bench");
  }
  bench_machine_home machine;
};

script_types_home& home() {
  static script_types_home h;
  return h;
}

void call_each_iteration(benchmark::State& state, const char* name) {
  home();
  bench_lua_call_each_iteration(state, name);
}

void BM_JobInfoField(benchmark::State& state) { call_each_iteration(state, "job_field"); }
BENCHMARK(BM_JobInfoField);

void BM_ParcelSetGetFromLua(benchmark::State& state) { call_each_iteration(state, "parcel_pair"); }
BENCHMARK(BM_ParcelSetGetFromLua);

void BM_ParcelSetGetInCpp(benchmark::State& state) {
  home();
  CParcel parcel;
  for (auto _ : state) {
    parcel.set_mark("m");
    benchmark::DoNotOptimize(parcel.get_mark());
  }
}
BENCHMARK(BM_ParcelSetGetInCpp);

void BM_SlotMember(benchmark::State& state) { call_each_iteration(state, "slot_member"); }
BENCHMARK(BM_SlotMember);

void BM_NozzleViewElement(benchmark::State& state) { call_each_iteration(state, "nozzle_element"); }
BENCHMARK(BM_NozzleViewElement);

}  // namespace

}  // namespace machine_script_types_bench
