// The production step's device side and checks on a tq05a in Tray-to-Tray with eight devices of
// eight sockets: the run decisions of one step with no device started, the six unit limits and
// the dynamic ratio with open records, the overlap check of 64 sockets, the media description,
// and the processor time of an engine parked while every device is busy.
#include <time.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_ng_ratio.h"
#include "media/kio_manual_tray.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"
#include "run/bnw_automatic.h"
#include "run/brave_media_json.h"
#include "run/brave_seams.h"
#include "run/brave_step_devices.h"
#include "run/brave_step_limits.h"

namespace {

Json::Value unit_request(const char* name) {
  Json::Value r(Json::objectValue);
  r["name"] = name;
  r["info"] = Json::Value(Json::objectValue);
  r["qty"] = 100000;
  return r;
}

// Every device holding fresh chips in four of its sockets, the tray with chips and room, the
// units open with a few results, every limit on and not reached; sockets 20 mm apart.
struct step_home {
  step_home() : machine("run-step-bench-%%%%-%%%%") {
    project_new(unit_request("BP"));
    job_new(unit_request("BJ"));
    session_new(unit_request("BS"));
    for (int i = 0; i < 50; ++i) {
      job_pass_incr();
      project_pass_incr();
      session_pass_incr();
    }
    job_fail_incr();
    project_fail_incr();
    session_fail_incr();
    machine_conf.automatic_with_job_ng_check = 100;
    machine_conf.automatic_with_project_ng_check = 100;
    machine_conf.automatic_with_session_ng_check = 100;
    machine_conf.automatic_with_job_ng_ratio_check = 0.5;
    machine_conf.automatic_with_project_ng_ratio_check = 0.5;
    machine_conf.automatic_with_session_ng_ratio_check = 0.5;
    machine_conf.automatic_dynamic_ng_ratio_check = 0.5;
    ng_ratio_db_open();
    for (int i = 0; i < 40; ++i) ng_ratio_record("A1_M8_M1", i % 10 == 0 ? 1 : 0);
    const auto tray = ka_tray();
    tray->pick_next_set(10);
    tray->place_next_set(10);
    int row = 0;
    for (const auto& [site, device] : ka_devices()) {
      int column = 0;
      for (const auto& [name, socket] : device->GetSlotMap()) {
        socket->set_org(100.0 + 20.0 * column, 100.0 + 20.0 * row, 0.0);
        if (column++ < 4) {
          CParcel chip;
          chip.set_status_code(-1);
          socket->Load(chip.id());
        }
      }
      ++row;
    }
  }
  bench_engine_machine machine;
};

step_home& home() {
  static step_home h;
  return h;
}

void BM_RunDecisionsOfOneStep(benchmark::State& state) {
  home();
  for (auto _ : state)
    for (const auto& device : io_devices()) f_run_if_available(device);
  // The figure is of decisions that start nothing.
  for (const auto& device : io_devices())
    if (device->GetDeviceStatus() == DEVICE_RUNNING) state.SkipWithError("a device was started");
}
BENCHMARK(BM_RunDecisionsOfOneStep)->Unit(benchmark::kMicrosecond);

void BM_SevenLimitsOfOneStep(benchmark::State& state) {
  home();
  for (auto _ : state) {
    brave_step_ng_limits();
    ng_ratio_check();
  }
}
BENCHMARK(BM_SevenLimitsOfOneStep)->Unit(benchmark::kMicrosecond);

void BM_OverlapCheckOf64Sockets(benchmark::State& state) {
  home();
  for (auto _ : state) brave_socket_overlap_check();
}
BENCHMARK(BM_OverlapCheckOf64Sockets)->Unit(benchmark::kMicrosecond);

void BM_MediaJsonOfEightDevices(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(brave_media_json());
}
BENCHMARK(BM_MediaJsonOfEightDevices)->Unit(benchmark::kMicrosecond);

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// An engine parked for ten seconds while every device runs: its processor time stays near zero
// when the wait is a condition wait and not a poll.
void BM_ParkedEngineProcessorTime(benchmark::State& state) {
  home();
  double cpu_ms = 0;
  for (auto _ : state) {
    for (const auto& device : io_devices()) device->SetDeviceStatus(DEVICE_RUNNING);
    handover_token.wait();
    auto engine = std::async(std::launch::async, [] {
      const double before = thread_cpu_ms();
      wait_if_all_devices_busy();
      return thread_cpu_ms() - before;
    });
    while (!BusyState.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    io_devices().front()->SetDeviceStatus(DEVICE_RUNNING);
    cpu_ms = engine.get();
    handover_token.post();
    for (const auto& device : io_devices()) device->SetDeviceStatus(DEVICE_READY);
  }
  state.counters["engine_cpu_ms"] = cpu_ms;
}
BENCHMARK(BM_ParkedEngineProcessorTime)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
