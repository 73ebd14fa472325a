// The largest manual tray (120 x 120 cells): opening it with debug records off and on (the
// report of every cell is only written when they are on), and the per-chip cost the run
// pays on it: the current cell, the advance, and the colour event of the cell.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "core/logging.h"
#include "media/kio_manual_tray.h"
#include "options/options.h"
#include "records/db_s.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace media_tray_bench {

namespace {

void open_env() {
  static bool opened = [] {
    bench_env_open("media-tray-bench-%%%%-%%%%");
    log_init();  // debug records go to the log file, as in a debug session
    log_set_filter(3);
    db_s_init();
    options_set_io_tray_rows(120);
    options_set_io_tray_cols(120);
    return true;
  }();
  (void)opened;
}

std::shared_ptr<CManualTray> large_tray() {
  open_env();
  static std::shared_ptr<CManualTray> tray = [] {
    auto t = std::make_shared<CManualTray>("MT", "Tray");
    t->Open();
    t->Reset();
    // Nobody listens in production; one listener shows the cost of building the record.
    t->sig.connect([](sig_s<KIO_SIG> e) { benchmark::DoNotOptimize(e.text.size()); });
    return t;
  }();
  return tray;
}

// Arg 0: debug records off, 1: on (written to the log file as in a debug session).
void BM_tray_open(benchmark::State& state) {
  open_env();
  log_set_filter(state.range(0) ? 1 : 3);
  for (auto _ : state) {
    auto tray = std::make_shared<CManualTray>("MT", "Tray");
    tray->Open();
    benchmark::DoNotOptimize(tray->cell_count());
  }
  log_set_filter(3);
}
BENCHMARK(BM_tray_open)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The cursor in the middle of the tray: the cell comes from its position in the sequence.
void BM_tray_pick_current(benchmark::State& state) {
  auto tray = large_tray();
  tray->pick_next_set(7200);
  for (auto _ : state) benchmark::DoNotOptimize(tray->Pick_Current());
}
BENCHMARK(BM_tray_pick_current);

void BM_tray_pick_next(benchmark::State& state) {
  auto tray = large_tray();
  for (auto _ : state) tray->Pick_Next(nullptr);
  tray->pick_next_set(0);
}
BENCHMARK(BM_tray_pick_next);

// Every cell in turn, as the run colours each chip it picks.
void BM_tray_sig_color_update(benchmark::State& state) {
  auto tray = large_tray();
  auto it = tray->GetSlotMap().begin();
  for (auto _ : state) {
    if (it == tray->GetSlotMap().end()) it = tray->GetSlotMap().begin();
    tray->sig_color_update(it->second, SCC_PICKED);
    ++it;
  }
}
BENCHMARK(BM_tray_sig_color_update);

}  // namespace

}  // namespace media_tray_bench
