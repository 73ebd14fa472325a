/*
 * Moves finished chips from the device sockets onto free nozzles. The spontaneous variant repeats
 * the plain walk while devices may still deliver, and the walk hands each device with finished
 * chips to out_unload_device. There the model's planner goes first and single pairs fill the
 * nozzles still free. The counts are asked again before each trip, since a trip changes them.
 */
#include "run/brave_output_walk.h"

#include <cstdint>

#include "core/debug.h"
#include "device/ka_device.h"
#include "engine/bnw.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "machine/ka_avatar.h"
#include "options/options.h"
#include "run/brave_output_pairs.h"
#include "run/brave_output_pick.h"
#include "run/brave_output_plan.h"
#include "run/brave_seams.h"

namespace {

void out_unload_device(const std::shared_ptr<CKaDevice>& device) {
  plan_unload_for_model(device, &output_pick_pairs);
  // One chip per trip from here; the nozzle count bounds the trips when plans come out empty.
  auto left = static_cast<int64_t>(ka_nozzles().size());
  while (f_count_inactive_nozzles() > 0) {
    if (f_count_done_sockets(device) == 0 || left == 0) break;
    --left;
    const output_plan_t plan = output_admit_pairs(f_output_pairs_for_device(device));
    // An empty plan moves nothing but has already used its turn: with 4 nozzles, four empty plans
    // end the loop.
    if (plan.empty()) continue;
    output_nozzleto_socket(plan);
    output_pickfrom_socket(plan);
  }
  // The camera check takes precedence: with both options on, f_device_ready is not called here.
  if (options_get_automatic_vision_empty_check())
    brave_seams().f_socket_visual_check(device);
  else if (options_get_automatic_device())
    f_device_ready(device);
}

}  // namespace

void f_out_from_devices() {
  const bnw_devices_t devices = io_devices_in_use();
  for (const auto& device : devices) {
    if (!device) continue;
    if (f_count_inactive_nozzles() <= 0) return;
    if (f_count_done_sockets(device) > 0) out_unload_device(device);
    // One multi-socket device per walk.
    if (device->GetSlotMap().size() > 1) return;
  }
}

void f_out_from_devices_spontaneous() {
  // The post-decrement below tests 4, 3, 2, 1 and then 0, so the body runs five times at most.
  int passes = 4;
  do {
    f_out_from_devices();
    if (f_count_used_nozzles() == 0) return;
    bool waiting = false;
    const bnw_devices_t devices = io_devices();
    for (const auto& device : devices) waiting = waiting || (device && f_device_has_chips(device));
    if (!waiting) {
      BOT_LOG(debug) << "do spontaneous nozzle to.";
      return;
    }
  } while (passes-- > 0);
}
