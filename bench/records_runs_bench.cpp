// The end of an automatic run: writing its parcels in one batch, and the per-chip cost of
// counting a result into the six period counters.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "bench_env.h"
#include "records/bnw_counter.h"
#include "records/db_s.h"
#include "records/parcel.h"

namespace {

void open_once() {
  static bool done = [] {
    bench_env_open("records-runs-bench-%%%%-%%%%");
    db_s_init();
    parcel_init_next_id();
    bnw_counters_open();
    return true;
  }();
  (void)done;
}

// A chip that went the whole way: every field a run fills in.
void make_placed_parcel(int64_t i) {
  const auto now = boost::posix_time::second_clock::universal_time();
  CParcel p;
  p.set_in_cell("Tray$R" + std::to_string(i % 20) + "C" + std::to_string(i % 12));
  p.set_dest_socket("A1$" + std::to_string(i % 8));
  p.pick_at(now);
  p.set_nozzle_in_nid(static_cast<int>(i % 4));
  p.set_device_socket("A1$" + std::to_string(i % 8));
  p.start_at(now);
  p.stop_at(now);
  p.set_status_code(i % 17 == 0 ? 24 : 0);
  p.set_dest_slot("TapeOut1$Cell1");
  p.set_out_cell("TapeOut1$Cell1");
  p.set_nozzle_out_nid(static_cast<int>(i % 4));
  p.place_at(now);
}

// Writing n placed parcels at the end of a run; they leave the live map, so every round
// starts from the same state.
void BM_parcel_persist_all(benchmark::State& state) {
  open_once();
  const int64_t n = state.range(0);
  int64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < n; ++i) make_placed_parcel(id++);
    state.ResumeTiming();
    parcel_persist_all();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_parcel_persist_all)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

const char* const k_devices[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};

// One programmed chip: its socket's code and its pass or fail, into all six counters.
void BM_count_result_into_six_counters(benchmark::State& state) {
  open_once();
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    const int32_t code = (i % 17 == 0) ? 24 : 0;
    bnw_counters_device_socket_code(k_devices[i % 8], std::to_string(i % 4 + 1), code);
    if (code == 0)
      bnw_counters_pass_incr();
    else
      bnw_counters_fail_incr();
  }
}
BENCHMARK(BM_count_result_into_six_counters);

// Run leave: the six rows rewritten.
void BM_save_six_counters(benchmark::State& state) {
  open_once();
  for (auto _ : state) bnw_counters_save();
}
BENCHMARK(BM_save_six_counters);

}  // namespace
