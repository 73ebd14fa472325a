// The per-chip path of production: one chip result counted into the current project and
// job (pass or fail, the socket's result code), the cost of saving both rows, and the key of
// the current shift.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "bench_env.h"
#include "config/config.h"
#include "records/bnw_counter.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/project.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace records_bench {

namespace {

// One work folder and one current project and job for the whole run.
void open_once() {
  static bool done = [] {
    bench_env_open("records-bench-%%%%-%%%%");
    db_s_init();
    Json::Value request(Json::objectValue);
    request["name"] = "bench";
    request["info"] = Json::Value(Json::objectValue);
    request["qty"] = 1000000;
    project_new(request);
    job_new(request);
    return true;
  }();
  (void)done;
}

const char* const k_devices[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};

void count_chip(int64_t i) {
  const std::string device = k_devices[i % 8];
  const std::string socket = std::to_string(i % 4 + 1);
  const int32_t code = (i % 17 == 0) ? 24 : 0;
  if (code == 0) {
    project_pass_incr();
    job_pass_incr();
  } else {
    project_fail_incr();
    job_fail_incr();
  }
  project_device_socket_code(device, socket, code);
  job_device_socket_code(device, socket, code);
}

// Counting only: what the run pays per chip while it runs.
void BM_count_chip(benchmark::State& state) {
  open_once();
  int64_t i = 0;
  for (auto _ : state) count_chip(++i);
}
BENCHMARK(BM_count_chip);

// Counting and saving both rows, the worst case of a run that ends after every chip.
void BM_count_chip_and_sync(benchmark::State& state) {
  open_once();
  int64_t i = 0;
  for (auto _ : state) {
    count_chip(++i);
    project_sync();
    job_sync();
  }
}
BENCHMARK(BM_count_chip_and_sync);

// The shift key, taken at every run start and statistics query, for a day cut of a few
// hours and one of a billion hours.
void BM_shift_key(benchmark::State& state) {
  machine_conf.shift_daily_cut = static_cast<conf_long_t>(state.range(0));
  machine_conf.shift_daily_no = 3;
  const bnw_counter_shiftly shift;
  const auto t = boost::posix_time::time_from_string("2024-05-15 07:59:00");
  for (auto _ : state) benchmark::DoNotOptimize(shift.clear_at(t));
}
BENCHMARK(BM_shift_key)->Arg(8)->Arg(1000000000);

}  // namespace

}  // namespace records_bench
