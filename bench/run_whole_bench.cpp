// A whole automatic run of 64 chips on a tq05a in Tray-to-Tray with the simulated card, fake
// cameras and the device application's stand-in in the process answering every run as done at
// its first poll: what the program itself spends per chip. Prints the engine thread's
// processor time per chip as the line "per_chip_cpu_ms=<value>", and the wall time per chip.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench_engine.h"
#include "core/botex.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/job.h"
#include "run/brave_publisher.h"
#include "run/brave_run.h"
#include "run/brave_seams.h"

namespace {

constexpr int kChips = 64;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct whole_home {
  whole_home() : machine("run-whole-bench-%%%%-%%%%") {
    bench_units_open();
    port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    machine_conf.nozzle_vacuum_test = false;
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.fake_nozzle_isnotsucked_max = -1;
    machine_conf.automatic_use_job_check = true;
    options_set_auto_fetch_usage_info(false);
    options_set_clamp_on_wait(0);
    options_set_clamp_off_wait(0);
    options_set_automatic_vision(false);
    options_set_automatic_device(false);
    options_set_automatic_global_device_max_fail_in_row(1000);
    options_set_automatic_device_max_fail_in_row(1000);
    motion_set_machine_safe(true);
    Json::Value all(Json::objectValue);
    int row = 0;
    for (const auto& [site, device] : ka_devices()) {
      Json::Value s(Json::objectValue);
      int column = 0;
      for (const auto& [name, socket] : device->GetSlotMap()) {
        // Apart and off the origin, as the run's start checks them.
        socket->set_org(100.0 + 20.0 * column++, 100.0 + 20.0 * row, 0.0);
        s["sockets"].append(name);
        s["opinfo"][name] = 0;
      }
      all["sites"][site] = s;
      ++row;
    }
    peersim::device_configure(port, all);
  }
  peersim::server peers;
  uint16_t port = 0;
  bench_engine_machine machine;
};

void BM_WholeRunOf64Chips(benchmark::State& state) {
  static whole_home home;
  std::atomic<double> started_cpu{0}, engine_cpu{0};
  brave_publisher_set([&](const Json::Value& m) {
    if (m["action"] == "brave_start") started_cpu = thread_cpu_ms();
    if (m["action"] == "brave_stop") engine_cpu = thread_cpu_ms() - started_cpu.load();
  });
  double wall_ms = 0;
  std::string end;
  int serial = 0;
  for (auto _ : state) {
    Json::Value job(Json::objectValue);
    job["name"] = "whole bench " + std::to_string(++serial);
    job["info"] = Json::Value(Json::objectValue);
    job["qty"]["qty"] = kChips;
    job["qty"]["ctrl"] = 0;
    job_new(job);
    const auto before = std::chrono::steady_clock::now();
    boost::signals2::scoped_connection c(bnw_sig_error().connect([&](const botex& e) {
      end = botex_payload(e)["info"].asString();
    }));
    if (!brave_start()) state.SkipWithError("the run did not start");
    bnw_release();
    wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    if (end != "Job done.") state.SkipWithError(("the run ended with: " + end).c_str());
  }
  brave_publisher_set(nullptr);
  state.counters["wall_ms_per_chip"] = wall_ms / kChips;
  state.counters["engine_cpu_ms_per_chip"] = engine_cpu.load() / kChips;
  std::printf("per_chip_cpu_ms=%.4f\n", engine_cpu.load() / kChips);
}
BENCHMARK(BM_WholeRunOf64Chips)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
