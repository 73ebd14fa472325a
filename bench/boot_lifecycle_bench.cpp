// The machine's lifecycle on a tq05a with the built-in simulated card and fake cameras: the
// bring-up to ready (services, instance, readiness), the uninitialisation with the shutdown,
// one reload on services that stay up, and the interface's sequences: the initialisation up to
// its end notification (no start scripts, no UPS, no add-on) and one probe-home.
#include <future>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "boot/brellund.h"
#include "boot/qubel.h"
#include "config/config.h"
#include "config/settings_db.h"
#include "core/blocking_service.h"
#include "core/io_service.h"
#include "machine/ka_vision_links.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace boot_lifecycle_bench {

namespace {

// The home of the process, made once: the bring-up opens its own databases, so the shared
// environment's settings database is closed again.
void boot_lifecycle_home() {
  static const bool made = [] {
    bench_env_open("boot-lifecycle-bench-%%%%-%%%%", "tq05a");
    db_settings_close();
    conf_init();
    machine_conf.comizoa_mounted = "fake";
    machine_conf.camera_carried_mounted = "fake";
    machine_conf.camera_fixed_mounted = "fake";
    machine_conf.machine_air_ensure = false;
    machine_conf.machine_door_ensure = false;
    machine_conf.fp0r_mounted = "fake";
    io_service_start();
    blocking_service_start();
    ka_vision_links_install();
    return true;
  }();
  (void)made;
}

void bring_up() {
  brellund_bootstrap();
  brellund_init();
  brellund_ready();
}

void take_down() {
  brellund_uninit();
  brellund_shutdown();
}

void BM_BringUpToReady(benchmark::State& state) {
  boot_lifecycle_home();
  for (auto _ : state) {
    bring_up();
    state.PauseTiming();
    take_down();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BringUpToReady)->Unit(benchmark::kMillisecond);

void BM_UninitAndShutdown(benchmark::State& state) {
  boot_lifecycle_home();
  for (auto _ : state) {
    state.PauseTiming();
    bring_up();
    state.ResumeTiming();
    take_down();
  }
}
BENCHMARK(BM_UninitAndShutdown)->Unit(benchmark::kMillisecond);

void BM_Reload(benchmark::State& state) {
  boot_lifecycle_home();
  bring_up();
  for (auto _ : state) brellund_reload();
  take_down();
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);

// The end notification comes on an I/O thread after qubel_init has posted it.
class end_watch {
 public:
  end_watch() : connection_(qubel_init_end_signal().connect([this] { ended(); })) {}
  void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    promise_ = std::promise<void>();
    future_ = promise_.get_future();
  }
  void wait() { future_.wait(); }

 private:
  void ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    promise_.set_value();
  }
  std::mutex mutex_;
  std::promise<void> promise_;
  std::future<void> future_;
  boost::signals2::scoped_connection connection_;
};

void BM_InitToEndNotification(benchmark::State& state) {
  boot_lifecycle_home();
  end_watch watch;
  for (auto _ : state) {
    watch.arm();
    qubel_init();
    watch.wait();
    state.PauseTiming();
    qubel_uninit_pair();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitToEndNotification)->Unit(benchmark::kMillisecond);

void BM_ProbeHome(benchmark::State& state) {
  boot_lifecycle_home();
  qubel_init();
  for (auto _ : state) qubel_probe_home();
  qubel_uninit_pair();
}
BENCHMARK(BM_ProbeHome)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace boot_lifecycle_bench
