#include "head/bnw_validator.h"

#include <mutex>
#include <string>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"

namespace {

// The footprint scenario: the fixed camera, which looks up at the nozzles.
constexpr int kFootprint = 4;

std::mutex links_mutex;

bnw_links_t& links() {
  static bnw_links_t installed;
  return installed;
}

bnw_links_t links_now() {
  std::lock_guard<std::mutex> lock(links_mutex);
  return links();
}

[[noreturn]] void not_linked(const char* part) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(std::string("pick validation has no ") + part + "."));
}

}  // namespace

void bnw_links_install(bnw_links_t l) {
  std::lock_guard<std::mutex> lock(links_mutex);
  links() = std::move(l);
}

int bnw_validate() { return bnw_validate_empty_nozzles(); }

int bnw_validate_empty_nozzles() {
  const bnw_links_t l = links_now();
  if (!l.vision_activate || !l.vision_mute) not_linked("vision");
  const std::shared_ptr<CKaHead> head = l.head ? l.head() : nullptr;
  if (!head) not_linked("head");

  l.vision_activate(kFootprint);
  ka_sleep_us(static_cast<int64_t>(conf_fixed_camera_light_stable_time()) * 1000);
  const bool fake = conf_comizoa_fake();
  const int64_t cylinder_wait = static_cast<int64_t>(conf_automatic_warm_cylinder_wait_time()) * 1000;
  // A copy: the list does not change while the machine runs.
  const ka_nozzle_list nozzles = head->nozzles();
  for (const auto& nozzle : nozzles) {
    if (!nozzle || nozzle->Payload()) continue;
    // "Ref" belongs to no medium, so the nozzle turns to angle 0.
    const std::shared_ptr<CKaHead> self = head;
    head->NozzleTo(self, nozzle->index(), ka_point_t(0.0, 0.0, 0.0), 0.0, triplet_t{1.0, 1.0, 1.0}, 1);
    nozzle->suck();
    nozzle->cylinder_down(true, true);
    ka_sleep_us(cylinder_wait);
    // On the simulated card the vacuum answer is a random draw: nothing to judge.
    if (nozzle->is_sucked() && !fake)
      BOT_LOG(warning) << translate_text("Abnormal air pressure sensor status at nozzle {1}", nozzle->index() + 1);
    nozzle->puff();
    nozzle->cylinder_up(true, false);
    ka_sleep_us(cylinder_wait);
    nozzle->shut();
  }
  return l.vision_mute();
}
