// A whole automatic run of 64 chips on a tq05a in Tray-to-Tray with the simulated card, fake
// cameras, the matching service and the device application's stand-in in the process, the
// latter answering every run as done at its first poll: what the program itself spends per
// chip. Prints the engine thread's processor time per chip of the full run (footprint and
// ready exchanges on) as the line "per_chip_cpu_ms=<value>", less the fake camera's drawing of
// its frames on that thread, which is printed beside it ("fake_camera_drawing_ms_per_chip="),
// the wall time per chip, and beside them the same run without those exchanges, the step time
// outside the wait for busy devices (checkpoints on), and the cost of the idle step times the
// passes each chip takes. Beside the fake camera's drawing stands what the launcher's camera
// stand-in spends drawing the same frames with the world's noise
// ("stand_in_camera_drawing_ms_per_chip=", on the stand-in's own thread, in no figure above).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_whole_run.h"
#include "camera_sim.h"
#include "media/kio_manual_tray.h"
#include "world.h"

namespace {

using namespace bench_whole_run;

// One production step in which nothing can move (the tray used up, every device empty), on
// this thread's processor clock, averaged.
double idle_step_cpu_ms() {
  const auto tray = ka_tray();
  const int64_t pick = tray->pick_next_get(), place = tray->place_next_get();
  tray->pick_next_set(static_cast<int64_t>(tray->GetSlotMap().size()));
  tray->place_next_set(0);
  constexpr int kSteps = 2000;
  const double t0 = thread_cpu_ms();
  for (int i = 0; i < kSteps; ++i) brave_swing();
  const double per_step = (thread_cpu_ms() - t0) / kSteps;
  tray->pick_next_set(pick);
  tray->place_next_set(place);
  return per_step;
}

// The launcher's GX camera stand-in drawing one fixed-camera frame of its run size (a chip's
// mark, turned) with the given noise, on this thread's processor clock, averaged.
double stand_in_frame_cpu_ms(double noise) {
  constexpr int kWidth = 2448, kHeight = 2048, kFrames = 20;
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight);
  camsim::scene s;
  s.dx = 12;
  s.dy = -7;
  s.angle = 3;
  s.noise = noise;
  const double t0 = thread_cpu_ms();
  for (int i = 0; i < kFrames; ++i) {
    s.noise_key = simworld::mix(static_cast<uint64_t>(i));
    camsim::render(s, kWidth, kHeight, 0, 0, kWidth, kHeight, frame.data());
  }
  benchmark::DoNotOptimize(frame.data());
  return (thread_cpu_ms() - t0) / kFrames;
}

void BM_WholeRunOf64Chips(benchmark::State& state) {
  static whole_home home;
  run_figures full, bare, timed;
  double idle_ms = 0;
  for (auto _ : state) {
    full = whole_run(home.peers, true, false);
    bare = whole_run(home.peers, false, false);
    timed = whole_run(home.peers, true, true);
    idle_ms = idle_step_cpu_ms();
  }
  for (const auto* f : {&full, &bare, &timed})
    if (f->end != "Job done.") state.SkipWithError(("a run ended with: " + f->end).c_str());
  const double passes_per_chip = static_cast<double>(full.steps) / kChips;
  state.counters["wall_ms_per_chip"] = full.wall_ms / kChips;
  state.counters["engine_cpu_ms_per_chip"] = full.engine_cpu_ms / kChips;
  state.counters["fake_camera_drawing_ms_per_chip"] = full.drawing_cpu_ms / kChips;
  std::printf("per_chip_cpu_ms=%.4f\n", full.engine_cpu_ms / kChips);
  std::printf("fake_camera_drawing_ms_per_chip=%.4f (on the engine thread, not in the figure above; with it: %.4f)\n",
              full.drawing_cpu_ms / kChips, (full.engine_cpu_ms + full.drawing_cpu_ms) / kChips);
  // The frames the stand-ins would draw for it: one fixed-camera frame per footprint request.
  const double frames_per_chip = static_cast<double>(full.footprint_requests) / kChips;
  const double noisy_ms = stand_in_frame_cpu_ms(simworld::default_noise), clean_ms = stand_in_frame_cpu_ms(0);
  state.counters["stand_in_camera_drawing_ms_per_chip"] = noisy_ms * frames_per_chip;
  std::printf("stand_in_camera_drawing_ms_per_chip=%.4f (the launcher's GX camera stand-in, 2448x2048 frames with "
              "the world's noise %g: %.4f ms a frame, %.4f without noise, %.2f frames a chip; on the stand-in's "
              "thread, in no figure here)\n",
              noisy_ms * frames_per_chip, simworld::default_noise, noisy_ms, clean_ms, frames_per_chip);
  std::printf("wall_ms_per_chip=%.4f\n", full.wall_ms / kChips);
  std::printf("of which in the kernel: %.4f ms per chip (without the exchanges: %.4f)\n",
              full.engine_system_ms / kChips, bare.engine_system_ms / kChips);
  std::printf("exchanges of the full run: %d footprint, %d ready\n", full.footprint_requests, full.ready_requests);
  std::printf("without footprint and ready exchanges (%d footprint, %d ready): per_chip_cpu_ms=%.4f "
              "wall_ms_per_chip=%.4f (their share of the processor time: %.1f%%)\n",
              bare.footprint_requests, bare.ready_requests, bare.engine_cpu_ms / kChips, bare.wall_ms / kChips,
              full.engine_cpu_ms > 0 ? 100.0 * (full.engine_cpu_ms - bare.engine_cpu_ms) / full.engine_cpu_ms : 0.0);
  std::printf("checkpoints on: step_ms_outside_wait_per_chip=%.4f over %d steps\n",
              timed.step_outside_wait_ms / kChips, timed.steps);
  std::printf("idle step: cpu_ms=%.4f x passes_per_chip=%.2f = %.4f ms per chip\n", idle_ms, passes_per_chip,
              idle_ms * passes_per_chip);
}
BENCHMARK(BM_WholeRunOf64Chips)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
