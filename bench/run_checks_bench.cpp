// The checks that open every pass of the run and one production step in which nothing can
// move, on a tq05a in Tray-to-Tray with eight devices of eight sockets: what a pass costs the
// engine before any chip moves.
#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "core/botex.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "media/kio_manual_tray.h"
#include "options/options.h"
#include "run/brave_seams.h"

namespace {

// Units open and far from done, every device idle and empty, no device or camera checks.
struct checks_home {
  checks_home() : machine("run-checks-bench-%%%%-%%%%") {
    bench_units_open();
    options_set_automatic_device(false);
    options_set_automatic_vision(false);
    options_set_automatic_vision_empty_check(false);
    bnw::bnw_semaphore = 0;
    for (const auto& [site, device] : ka_devices()) device->SetDeviceStatus(DEVICE_READY);
  }
  bench_engine_machine machine;
};

checks_home& home() {
  static checks_home h;
  return h;
}

void BM_SixteenChecksOfOnePass(benchmark::State& state) {
  home();
  const brave_seams_t table = brave_seams_defaults();
  try {
    for (auto _ : state) {
      for (const auto& c : table.checks) c.run();
      for (const auto& d : io_devices()) table.check_device(d);
    }
  } catch (const botex& e) {
    state.SkipWithError(botex_payload(e).toStyledString().c_str());
  }
}
BENCHMARK(BM_SixteenChecksOfOnePass)->Unit(benchmark::kMicrosecond);

// The tray used up and every device empty: the run decisions start nothing, the wait returns,
// neither stage finds a chip to move.
void BM_StepWithNothingToMove(benchmark::State& state) {
  home();
  const auto tray = ka_tray();
  tray->pick_next_set(static_cast<int>(tray->Remnant() + tray->pick_next_get()));
  tray->place_next_set(0);
  try {
    for (auto _ : state) brave_swing();
  } catch (const botex& e) {
    state.SkipWithError(botex_payload(e).toStyledString().c_str());
  }
  tray->pick_next_set(0);
}
BENCHMARK(BM_StepWithNothingToMove)->Unit(benchmark::kMicrosecond);

}  // namespace
