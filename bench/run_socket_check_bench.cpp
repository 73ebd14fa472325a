// The sockets' camera check on a tq05a whose devices all have eight sockets, against the
// in-process matching service answering at once: the engine thread's time per shot socket, the
// time until the last verdict, and meanwhile the delay of a trivial job posted to the shared
// I/O service (what the evaluations cost the other users of that service). Also the choice of
// the sockets to look into for one device.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "bench_engine.h"
#include "bench_matching.h"
#include "core/io_service.h"
#include "device/ka_device.h"
#include "engine/bnw_lists.h"
#include "media/ka_socket.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "records/db_cv.h"
#include "run/brave_socket_check.h"
#include "vision/visiton_t.h"

namespace {

struct socket_check_home {
  socket_check_home() : machine("run-socket-check-bench-%%%%-%%%%") {
    curl_global_init(CURL_GLOBAL_ALL);
    db_cv_init();
    bench_matching_service(
        peers, {{"identity", R"({"angle": 0.0, "result": true, "offset": {"x": 0.0, "y": 0.0}, "quality": 0.5})"},
                {"socket_cell", R"({"angle": 0.0, "result": true, "offset": {"x": 0.0, "y": 0.0}, "quality": 0.01})"}});
    machine_conf.carried_camera_light_stable_time = 0;
    machine_conf.automatic_lighting = "always";
    options_set_skip_ready_check(9);
    motion_set_machine_safe(true);
    bnw_visiton_init();
    bnw_visiton_reload();
  }
  bench_engine_machine machine;
  peersim::server peers;
};

socket_check_home& home() {
  static socket_check_home h;
  return h;
}

void BM_CameraCheckOfEveryDevice(benchmark::State& state) {
  home();
  double engine_us = 0, verdicts_ms = 0, probe_delay_us = 0, sockets = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<brave::socket_job>> jobs;
    for (const auto& d : io_devices()) {
      d->ResetHunger();
      auto posted = socket_visual_check_shots(sockets_to_visual_check(d));
      jobs.insert(jobs.end(), posted.begin(), posted.end());
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::atomic<int64_t> probe_ran{0};
    const auto posted_at = std::chrono::steady_clock::now();
    boost::asio::post(io_service(), [&probe_ran] {
      probe_ran = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    for (const auto& j : jobs)
      while (!j->wait_finished(std::chrono::milliseconds(100))) {
      }
    const auto t2 = std::chrono::steady_clock::now();
    while (probe_ran.load() == 0) std::this_thread::yield();
    for (const auto& d : io_devices()) d->get_vision_readystatus();
    sockets += static_cast<double>(jobs.size());
    engine_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    verdicts_ms += std::chrono::duration<double, std::milli>(t2 - t0).count();
    probe_delay_us += std::chrono::duration<double, std::micro>(
                          std::chrono::steady_clock::duration(probe_ran.load()) - posted_at.time_since_epoch())
                          .count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["engine_us_per_socket"] = sockets > 0 ? engine_us / sockets : 0;
  state.counters["last_verdict_ms"] = verdicts_ms / n;
  state.counters["io_probe_delay_us"] = probe_delay_us / n;
  state.counters["sockets"] = sockets / n;
}
BENCHMARK(BM_CameraCheckOfEveryDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketsToVisualCheckOfEight(benchmark::State& state) {
  home();
  const auto device = io_devices().front();
  device->ResetHunger();
  for (auto _ : state) benchmark::DoNotOptimize(sockets_to_visual_check(device));
}
BENCHMARK(BM_SocketsToVisualCheckOfEight);

}  // namespace
