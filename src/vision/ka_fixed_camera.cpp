/*
 * Binds the shared camera code to the fixed camera's configuration and paired device.
 */
#include "vision/ka_fixed_camera.h"

#include "config/config.h"

CKaFixedCamera::CKaFixedCamera() : CKaCamera("Fixed") {}

int CKaFixedCamera::Open() {
  OpenDriver(conf_camera_fixed_size(), conf_camera_fixed_mounted(), cam::fixed_camera_id,
             "abnormal fixed camera cfg: {1}, valid cfg are: usb, fake webcam;");
  // Reached whatever the driver's open() returned; only exceptions report failure here.
  return 0;
}

int CKaFixedCamera::Light(bool on) { return SetLight(conf_fixed_camera_light_o(), on); }

bool CKaFixedCamera::IsLightOn() { return ReadLight(conf_fixed_camera_light_o()); }
