// The engine's TCP peers against their stand-ins in-process: one reel-out check from trigger
// to answer, what an idle reel-out worker costs in processor time over one second (its 1 ms
// back-off while it waits for a trigger), and one 3-D pin check.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench_env.h"
#include "config/config.h"
#include "engine/reelout_check.h"
#include "engine/tarsel3d.h"
#include "peer_sim.h"

namespace {

struct peers_home {
  peers_home() {
    bench_env_open("engine-peers-bench-%%%%-%%%%");
    conf_init();
    curl_global_init(CURL_GLOBAL_ALL);
    machine_conf.reelout_check_uri = "http://127.0.0.1:" + std::to_string(peers.add_peer("station", "reelout"));
    machine_conf.gateguard_uri = "http://127.0.0.1:" + std::to_string(peers.add_peer("pins", "pin3d"));
    reelout_check_start();
    while (reelout_check_wait() == "disconnected.") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pin3d_init();
    // The worker is joined before the program's statics go, as the machine's end does.
    std::atexit([] {
      reelout_check_stop();
      pin3d_uninit();
    });
  }
  peersim::server peers;
};

peers_home& home() {
  static peers_home* h = new peers_home;
  return *h;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void BM_reelout_trigger_to_answer(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(reelout_check_wait());
}
BENCHMARK(BM_reelout_trigger_to_answer)->Unit(benchmark::kMillisecond);

// The process's processor time while the connected worker (and the idle stand-in) wait for
// one second; reported as the counter cpu_ms.
void BM_reelout_idle_worker_cpu(benchmark::State& state) {
  home();
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["cpu_ms"] = (process_cpu_seconds() - before) * 1000.0;
  }
}
BENCHMARK(BM_reelout_idle_worker_cpu)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_pin3d_check(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(pin3d_check());
}
BENCHMARK(BM_pin3d_check)->Unit(benchmark::kMillisecond);

}  // namespace
