#include "run/brave_step_probe.h"

#include <chrono>
#include <cstdint>

#include "core/botex.h"
#include "core/debug.h"
#include "core/utils.h"
#include "engine/bnw.h"
#include "engine/bnw_timer.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"

void brave_home_probe_if_due() {
  if (!auto_probe_enabled.load()) return;
  const int64_t period_ns = static_cast<int64_t>(auto_probe_effective_time.load()) * 1'000'000'000;
  if (auto_probe_clock.load() <= period_ns) return;
  BOT_LOG(debug) << "Probe ?";
  // Homing with a chip on a nozzle could lose it; a later step finds the nozzles empty.
  if (f_count_used_nozzles() > 0) return;
  brave_home_probe();
}

void brave_home_probe() {
  const auto head = ka_head_required();
  head->CameraTo(head->dock_position(), 1, triplet_t{1.0, 1.0, 1.0});
  BOT_LOG(debug) << "Start probing home ...";
  for (const auto& nozzle : ka_nozzles())
    if (nozzle) nozzle->rotate_zero();
  // A time-out is logged by the head; the homing's own nozzle check then refuses.
  head->PrepareXYMove(std::chrono::seconds(5));
  BOT_LOG(debug) << "Probing home ...";
  head->HomeProbe();
  BOT_LOG(debug) << "Done probing home.";
  auto_probe_clock.store(0);
}
