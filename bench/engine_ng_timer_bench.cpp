// The dynamic NG-ratio window and the engine timer: recording one chip's result, the check over
// a window of twenty in a session of 100 000 chips, and one tick of the timer with a job,
// project and session open.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <json/value.h>

#include "bench_env.h"
#include "config/config.h"
#include "core/io_service.h"
#include "engine/bnw_ng_ratio.h"
#include "engine/bnw_timer.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"

namespace {

// One work folder with a job, project and session open, for the whole run.
void open_once() {
  static bool opened = [] {
    bench_env_open("engine-ng-timer-bench-%%%%-%%%%");
    db_s_init();
    Json::Value request(Json::objectValue);
    request["name"] = "bench";
    request["info"] = Json::Value(Json::objectValue);
    request["qty"] = 1000000;
    project_new(request);
    job_new(request);
    session_new(request);
    return true;
  }();
  (void)opened;
}

void BM_NgRatioRecord(benchmark::State& state) {
  open_once();
  ng_ratio_db_open();
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    ng_ratio_record("A1_M8_M" + std::to_string(i % 8 + 1), (i % 17 == 0) ? 24 : 0);
  }
  ng_ratio_db_close();
}
BENCHMARK(BM_NgRatioRecord);

// A session long past its window: the check still counts only the newest N rows.
void BM_NgRatioCheckAfter100000Chips(benchmark::State& state) {
  open_once();
  machine_conf.automatic_dynamic_ng_ratio_check = 0.5;
  machine_conf.automatic_dynamic_ng_ratio_valid = 20;
  ng_ratio_db_open();
  for (int i = 0; i < 100000; ++i) ng_ratio_record("M" + std::to_string(i % 8 + 1), (i % 10 == 0) ? 3 : 0);
  for (auto _ : state) ng_ratio_check();
  ng_ratio_db_close();
}
BENCHMARK(BM_NgRatioCheckAfter100000Chips);

// One tick: the re-arm and the nine bumps. The period is too short to wait on, so each
// run_one on this thread runs the next tick at once.
void BM_EngineTimerTick(benchmark::State& state) {
  open_once();
  bnw_timer_set_period(std::chrono::nanoseconds(1));
  if (io_service().stopped()) io_service().restart();
  bnw_timer_start();
  for (auto _ : state) io_service().run_one();
  bnw_timer_stop();
  io_service().poll();  // the cancelled wait
}
BENCHMARK(BM_EngineTimerTick);

}  // namespace
