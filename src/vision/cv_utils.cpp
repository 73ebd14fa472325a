/*
 * Tells by camera whether a slot holds a chip, and steps a tape input until one shows up. Head and
 * vision are reached through getters that must be installed beforehand. A check moves the camera
 * over the slot, then matches the scenario chosen from the slot's kind and, failing that, the
 * identity scenario. Both functions that provide a chip build on this check, and every refusal is
 * a thrown botex.
 */
#include "vision/cv_utils.h"

#include <cmath>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "media/ka_slot.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/ka_sleep.h"
#include "vision/ka_vision.h"

namespace {

std::mutex links_mutex;
cv_utils_links installed;

cv_utils_links links() {
  // The getters are copied under the lock and called after its release, so a getter may take its
  // time or install new links without blocking on this mutex.
  std::lock_guard<std::mutex> lock(links_mutex);
  return installed;
}

[[noreturn]] void refuse(const std::string& text) { BOTEX_THROW(BE_GENERIC, botex_info_json(translate(text))); }

template <class T>
std::shared_ptr<T> must_have(const std::function<std::shared_ptr<T>()>& getter, const char* name) {
  // A getter that was never installed counts the same as one that returns null.
  std::shared_ptr<T> part = getter ? getter() : nullptr;
  if (!part) BOTEX_THROW(BE_GENERIC, botex_missing_part_json(name));
  return part;
}

void need_slot(const std::shared_ptr<CSlot>& slot) {
  if (!slot) BOTEX_THROW(BE_GENERIC, botex_info_json("bad arguments."));
}

// Needs a slot that is not null; the callers run the chip check first, which throws on a null one.
// The result is null when the slot's owner is gone or is no tape input.
std::shared_ptr<CTapeIn> tape_input_of(const std::shared_ptr<CSlot>& slot) {
  return std::dynamic_pointer_cast<CTapeIn>(slot->GetKio().lock());
}

// Activates the scenario, lets the light settle and calculates; true when the match is good.
bool good_match(CKaVision& vision, int scenario) {
  vision.Activate(scenario);
  ka_sleep_us(conf_carried_camera_light_stable_time() * 1000);
  visiton_pair offset{0.0, 0.0};
  double angle = 0.0;
  double quality = 0.0;
  bool result = false;
  vision.Calc(offset, angle, result, quality, -1);
  // A failed calculation throws, so it is never mistaken for a poor match.
  if (!result) refuse("Calc() failed");
  // The limits are strict and the angle is ignored: quality 0.05 with offsets 30 and -49 is good,
  // an offset of 50 is not.
  return quality < 0.1 && std::fabs(offset.first) < 50 && std::fabs(offset.second) < 50;
}

}  // namespace

void cv_utils_links_install(cv_utils_links links) {
  std::lock_guard<std::mutex> lock(links_mutex);
  installed = std::move(links);
}

int cv_scenario_of_slot(const std::shared_ptr<CSlot>& slot) {
  // This shared pointer keeps the owner alive while the raw pointer is tested below.
  const std::shared_ptr<CKio> kio = slot ? slot->GetKio().lock() : nullptr;
  CKio* const k = kio.get();
  if (!k) return CKaVision::none;
  if (dynamic_cast<CManualTray*>(k)) return CKaVision::identity;
  if (dynamic_cast<CTapeIn*>(k) || dynamic_cast<CTubeIn*>(k)) return CKaVision::input_cell;
  if (dynamic_cast<CTapeOut*>(k) || dynamic_cast<CTubeOut*>(k)) return CKaVision::output_cell;
  if (dynamic_cast<CKaDevice*>(k)) return CKaVision::socket_cell;
  return CKaVision::none;
}

bool cv_chip_in_slot_check(const std::shared_ptr<CSlot>& slot) {
  const cv_utils_links parts = links();
  const auto head = must_have(parts.head, "ka_head");
  const auto vision = must_have(parts.vision, "ka_vision");
  need_slot(slot);
  head->CameraTo(slot, 1, triplet_t{1.0, 1.0, 1.0});
  // A good match with the slot's own scenario means no chip. Only then is identity tried, and if
  // neither matches the check throws instead of guessing.
  if (good_match(*vision, cv_scenario_of_slot(slot))) return false;
  if (good_match(*vision, CKaVision::identity)) return true;
  refuse("I am not sure if there is chip inside the slot.");
}

void cv_step_tape_until_chip(const std::shared_ptr<CSlot>& slot) {
  if (cv_chip_in_slot_check(slot)) return;
  const auto tape = tape_input_of(slot);
  if (!tape) refuse("I can not make a chip inside the slot/reelin");
  // With the check before the loop, four steps make the five tries named in the message. The wait
  // lets the tape settle before the next picture.
  for (int step = 0; step < 4; ++step) {
    tape->Step();
    ka_sleep_us(conf_unattended_reelin_stable_time() * 1000);
    if (cv_chip_in_slot_check(slot)) return;
  }
  refuse("I can not make a chip inside the slot in 5 times.");
}

void cv_make_chip_in_slot(const std::shared_ptr<CSlot>& slot) {
  if (cv_chip_in_slot_check(slot)) return;
  // Only a tape input can be stepped; an empty slot of any other kind is refused.
  if (tape_input_of(slot)) return cv_step_tape_until_chip(slot);
  refuse("I can not make a chip inside the slot.");
}
