// The machine sequences the interface runs as tasks, on a tq05a with the built-in simulated card
// and fake cameras: the initialisation up to its end notification (the scripts absent), and
// one probe-home.
#include <future>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "boot/qubel.h"
#include "config/config.h"
#include "config/settings_db.h"
#include "core/blocking_service.h"
#include "core/io_service.h"
#include "machine/ka_vision_links.h"

namespace {

void sequences_home() {
  static const bool made = [] {
    bench_env_open("boot-sequences-bench-%%%%-%%%%", "tq05a");
    db_settings_close();
    conf_init();
    machine_conf.comizoa_mounted = "fake";
    machine_conf.camera_carried_mounted = "fake";
    machine_conf.camera_fixed_mounted = "fake";
    machine_conf.machine_air_ensure = false;
    machine_conf.machine_door_ensure = false;
    machine_conf.fp0r_mounted = "fake";
    machine_conf.ups_enabled = false;
    machine_conf.addon_enable = false;
    io_service_start();
    blocking_service_start();
    ka_vision_links_install();
    return true;
  }();
  (void)made;
}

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
  sequences_home();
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
  sequences_home();
  qubel_init();
  for (auto _ : state) qubel_probe_home();
  qubel_uninit_pair();
}
BENCHMARK(BM_ProbeHome)->Unit(benchmark::kMillisecond);

}  // namespace
