#include "machine/ka_vision_links.h"

#include "machine/ka_avatar.h"
#include "head/ka_head.h"
#include "vision/cv_utils.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"

void ka_vision_links_install() {
  // Read at each use: a reload makes new cameras, the boot makes the queue later.
  vision_links_install({[] { return ka_carried_camera(); }, [] { return ka_fixed_camera(); },
                        [] { return ka_procqueue(); }});
  // The chip-in-slot check finds the head and the vision object of the registry.
  cv_utils_links_install({[] { return ka_head(); }, [] { return ka_vision(); }});
}
