// The pack conversion's control time: one step of four chips from two tape inputs into a tray on
// the built-in simulated card, whose moves take no time, so what is measured is the planning,
// booking and placing around them. Picking (four planning turns and picks) and placing are timed
// apart; each reports its time per chip.
#include <memory>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench_machine.h"
#include "config/config.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_smoking.h"
#include "head/ka_nozzle.h"
#include "media/kio.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "records/job.h"

namespace {

constexpr int kChips = 4;

struct smoking_bench_machine {
  smoking_bench_machine() : home("tq05a", "engine-smoking-bench-%%%%-%%%%") {
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.automatic_use_job_check = true;
    machine_conf.automatic_use_project_check = false;
    machine_conf.automatic_use_session_check = false;
    bnw_boot_links_install();
    options_set_machine_io("TapeIn-to-Tray");
    avatar = ka_avatar_make(machine_code());
    avatar->Create();
    avatar->Conf_Load();
    avatar->Open();
    bnw::bnw_setup();
    motion_set_machine_safe(true);
    Json::Value job(Json::objectValue);
    job["name"] = "bench";
    job["info"] = Json::Value();
    job["qty"]["qty"] = Json::Int64(1) << 40;
    job["qty"]["ctrl"] = 0;
    job_new(job);
    smoking_enter();
  }
  // A tray with room for the next four chips.
  void room() {
    const auto sink = io_sinks().front();
    if (sink->Unoccupied() >= kChips) return;
    sink->Reset();
    sink->Begin();
  }
  static void pick() {
    for (const auto& source : io_sources()) source->BeginPick();
    smoking_pick_all();
    for (const auto& source : io_sources()) source->EndPick();
  }
  bench_machine_home home;
  std::shared_ptr<CKaAvatar> avatar;
};

smoking_bench_machine& smoking_bench() {
  static smoking_bench_machine machine;
  return machine;
}

void smoking_per_chip(benchmark::State& state) {
  state.counters["per_chip"] = benchmark::Counter(static_cast<double>(state.iterations() * kChips),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SmokingPickFourChips(benchmark::State& state) {
  auto& m = smoking_bench();
  for (auto _ : state) {
    state.PauseTiming();
    m.room();
    state.ResumeTiming();
    smoking_bench_machine::pick();
    state.PauseTiming();
    smoking_place_all();
    state.ResumeTiming();
  }
  smoking_per_chip(state);
}
BENCHMARK(BM_SmokingPickFourChips)->Unit(benchmark::kMicrosecond);

void BM_SmokingPlaceFourChips(benchmark::State& state) {
  auto& m = smoking_bench();
  for (auto _ : state) {
    state.PauseTiming();
    m.room();
    smoking_bench_machine::pick();
    state.ResumeTiming();
    smoking_place_all();
  }
  smoking_per_chip(state);
}
BENCHMARK(BM_SmokingPlaceFourChips)->Unit(benchmark::kMicrosecond);

}  // namespace
