// The per-chip path of production: one chip result counted into the current project and
// job (pass or fail, the socket's result code), and the cost of saving both rows.
#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench_env.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/project.h"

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

}  // namespace
