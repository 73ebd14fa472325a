/*
 * Takes a picture of each carried chip and creates a vision job from it. All nozzles are turned to
 * zero, the vision is put into the footprint scenario, and then the nozzles are walked one by one,
 * each job being stored in footprint_jobs under its nozzle's index.
 */
#include "run/brave_footprint.h"

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "engine/bnw_lists.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "records/parcel.h"
#include "run/brave_hooks.h"
#include "run/brave_input_pick.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"

namespace brave {

void f_do_vision_check() {
  scope_tracer trace("brave::f_do_vision_check");
  const auto nozzles = io_nozzles();
  for (const auto& nozzle : nozzles)
    if (nozzle) nozzle->rotate_zero();
  const auto vision = ka_vision();
  if (!vision) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_vision"));
  // Switched before the first shot, and only when another scenario is current, so every job of the
  // walk is made under footprint.
  if (vision->CurrentScenario() != CKaVision::footprint) {
    BOT_LOG(debug) << "= switching scenario to footprint";
    vision->Use(CKaVision::footprint);
    BOT_LOG(debug) << "= switched scenario to footprint";
  }
  // Without a fixed camera the light steps do nothing and the jobs come back empty, so each
  // chip is placed without a correction.
  const brave_camera_shot_t shot{ka_fixed_camera(), conf_fixed_camera_light_stable_time()};
  for (const auto& nozzle : nozzles) {
    const auto chip = nozzle ? nozzle->Payload() : nullptr;
    // A nozzle without a chip gets no shot, and its footprint_jobs entry is not written here.
    if (!chip) continue;
    brave_camera_shot(
        ka_point_t(nozzle->x(), nozzle->y(), nozzle->z()), shot, [&] { nozzle_rotate_to(nozzle, 0); },
        [&] { footprint_jobs[nozzle->index()] = vision->MakeJob(chip->id()); });
  }
}

}  // namespace brave
