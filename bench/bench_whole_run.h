#pragma once
// A whole automatic run of 64 chips on a tq05a in Tray-to-Tray with the simulated card, fake
// cameras, the matching service and the device application's stand-in in the process, the
// latter answering every run as done at its first poll; and what one run cost. Shared by the
// benchmarks that measure whole runs.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <json/value.h>

#include "bench_engine.h"
#include "bench_matching.h"
#include "core/botex.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/db_cv.h"
#include "records/job.h"
#include "run/brave_publisher.h"
#include "run/brave_run.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"
#include "vision/adv_cam.h"
#include "vision/visiton_t.h"

namespace bench_whole_run {

inline constexpr int kChips = 64;

inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// This thread's processor time in the kernel (system calls, wake-ups) so far.
inline double thread_system_ms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_stime.tv_sec) * 1e3 + static_cast<double>(u.ru_stime.tv_usec) / 1e3;
}

struct whole_home {
  explicit whole_home(const char* pattern = "run-whole-bench-%%%%-%%%%") : machine(pattern) {
    // The templates the footprint scenario matches against, as the boot registers them, and
    // the records of the matches.
    db_cv_init();
    bnw_visiton_init();
    bnw_visiton_reload();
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
    options_set_automatic_vision_empty_check(false);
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
    // Every footprint found where it is expected.
    bench_matching_service(peers, "footprint", R"({"angle": 0.0, "result": true, "offset": {"x": 0, "y": 0}, "quality": 0.5})");
  }
  peersim::server peers;
  uint16_t port = 0;
  bench_engine_machine machine;
};

// What one run cost.
struct run_figures {
  double wall_ms = 0;
  double engine_cpu_ms = 0;  // the control's own: without the fake cameras' drawing on that thread
  double drawing_cpu_ms = 0;  // the fake cameras' drawing on the engine thread, measured apart
  double engine_system_ms = 0;  // the part of it spent in the kernel
  int steps = 0;
  double step_outside_wait_ms = 0;  // with checkpoints on: each step's time less its wait
  std::string end;
  int footprint_requests = 0;  // asked of the matching service
  int ready_requests = 0;      // asked of the device application
};

// One run of kChips with the footprint and ready exchanges on or off.
inline run_figures whole_run(peersim::server& peers, bool exchanges, bool checkpoints) {
  static int serial = 0;
  peers.clear_log();
  options_set_automatic_vision(exchanges);
  options_set_automatic_device(exchanges);
  machine_conf.automatic_use_checkpoint = checkpoints;
  run_figures f;
  std::atomic<double> started_cpu{0}, engine_cpu{0}, started_system{0}, engine_system{0};
  std::atomic<double> started_drawing{0}, drawing{0};
  brave_publisher_set([&](const Json::Value& m) {
    if (m["action"] == "brave_start") {
      started_drawing = CFakeCam::drawing_cpu_ms();
      started_cpu = thread_cpu_ms();
      started_system = thread_system_ms();
    }
    if (m["action"] == "brave_stop") {
      engine_cpu = thread_cpu_ms() - started_cpu.load();
      engine_system = thread_system_ms() - started_system.load();
      drawing = CFakeCam::drawing_cpu_ms() - started_drawing.load();
    }
  });
  // Each step counted and, from its checkpoints, timed outside the wait.
  const brave_seams_t saved = brave_seams();
  brave_seams().swing = [&f, step = saved.swing] {
    const auto t0 = std::chrono::steady_clock::now();
    ++f.steps;
    step();
    const double all = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    int64_t wait_from = 0, wait_to = 0;
    for (const auto& e : brave_checkpoints) {
      if (e.label == "wait_if_all_devices_busy+") wait_from = e.time;
      if (e.label == "wait_if_all_devices_busy-") wait_to = e.time;
    }
    f.step_outside_wait_ms += all - static_cast<double>(wait_to - wait_from) / 1e6;
  };
  Json::Value job(Json::objectValue);
  job["name"] = "whole bench " + std::to_string(++serial);
  job["info"] = Json::Value(Json::objectValue);
  job["qty"]["qty"] = kChips;
  job["qty"]["ctrl"] = 0;
  job_new(job);
  const auto before = std::chrono::steady_clock::now();
  {
    boost::signals2::scoped_connection c(
        bnw_sig_error().connect([&](const botex& e) { f.end = botex_payload(e)["info"].asString(); }));
    if (!brave_start()) f.end = "the run did not start";
    bnw_release();
  }
  f.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  // The stand-in camera draws its frames on the engine thread; that is its time, not the control's.
  f.drawing_cpu_ms = drawing.load();
  f.engine_cpu_ms = engine_cpu.load() - f.drawing_cpu_ms;
  f.engine_system_ms = engine_system.load();
  for (const auto& e : peers.log()) {
    if (e.target.find("footprint") != std::string::npos) ++f.footprint_requests;
    if (e.target.find("/ready") != std::string::npos) ++f.ready_requests;
  }
  brave_seams() = saved;
  brave_publisher_set(nullptr);
  machine_conf.automatic_use_checkpoint = false;
  return f;
}

}  // namespace bench_whole_run
