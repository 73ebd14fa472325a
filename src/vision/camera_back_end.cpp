/*
 * Routes the machine's camera work to one of two back ends through the cam:: entry points, all
 * taken from the same back end so that ids and serials match the cameras it probed. The choice
 * must run before start and probe, which refuse an unbound entry point. Each step does nothing
 * unless a camera is configured "usb".
 */
#include "vision/camera_back_end.h"

#include "config/config.h"
#include "core/botex.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "vision/camera_hv1351.h"
#include "vision/camera_mercurius.h"
#include "vision/ka_camera.h"

namespace {

[[noreturn]] void not_bound() { BOTEX_THROW(BE_GENERIC, botex_info_json("camera dll is not found.")); }

}  // namespace

bool camera_usb_mounted() { return conf_camera_carried_mounted() == "usb" || conf_camera_fixed_mounted() == "usb"; }

void camera_back_end_choose() {
  if (!camera_usb_mounted()) return;
  const model_row* row = model_row_of(machine_code());
  // A machine code without a model row gets the GX back end too, like a row of another camera
  // family.
  if (row && row->cameras == camera_family::hv) {
    cam::init = hv::hv_init;
    cam::uninit = hv::hv_uninit;
    cam::probe_cameras = hv::probe_cameras;
    cam::new_camera = hv::new_camera;
    cam::fixed_camera_id = hv::fixed_camera_id;
    cam::carried_camera_id = hv::carried_camera_id;
    cam::fixed_camera_sn = hv::fixed_camera_sn;
    cam::carried_camera_sn = hv::carried_camera_sn;
  } else {
    cam::init = mer::mer_init;
    cam::uninit = mer::mer_uninit;
    cam::probe_cameras = mer::probe_cameras;
    cam::new_camera = mer::new_camera;
    cam::fixed_camera_id = mer::fixed_camera_id;
    cam::carried_camera_id = mer::carried_camera_id;
    cam::fixed_camera_sn = mer::fixed_camera_sn;
    cam::carried_camera_sn = mer::carried_camera_sn;
  }
}

void camera_back_end_start() {
  if (!camera_usb_mounted()) return;
  if (!cam::init) not_bound();
  // A refusal is raised; the result itself says nothing more.
  cam::init();
}

void camera_back_end_probe() {
  if (!camera_usb_mounted()) return;
  if (!cam::probe_cameras) not_bound();
  cam::probe_cameras();
}

void camera_back_end_stop() {
  // Stopping with nothing bound is no error, unlike start and probe.
  if (camera_usb_mounted() && cam::uninit) cam::uninit();
}
