#include "machine/ka_validation_links.h"

#include "core/botex.h"
#include "head/bnw_validator.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"
#include "vision/ka_vision.h"

namespace {

// The vision object at the time of the call: the machine may make it after the links.
std::shared_ptr<CKaVision> vision_now() {
  std::shared_ptr<CKaVision> vision = ka_vision();
  if (!vision) BOTEX_THROW(BE_GENERIC, botex_info_json("the vision is not available."));
  return vision;
}

}  // namespace

void ka_validation_links_install() {
  bnw_links_install({[] { return ka_head(); },
                     [](int scenario) { return vision_now()->Activate(scenario); },
                     [] { return vision_now()->Mute(); }});
}
