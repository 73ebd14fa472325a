/*
 * Binds the shared camera code to the carried camera's configuration and paired device.
 */
#include "vision/ka_carried_camera.h"

#include "config/config.h"

CKaCarriedCamera::CKaCarriedCamera() : CKaCamera("Carried") {}

int CKaCarriedCamera::Open() {
  // The id getter is passed uncalled: only "usb" needs a paired device.
  OpenDriver(conf_camera_carried_size(), conf_camera_carried_mounted(), cam::carried_camera_id,
             "abnormal carried camera cfg: {1}, valid cfg are: usb, fake webcam;");
  return 0;
}

int CKaCarriedCamera::Light(bool on) { return SetLight(conf_carried_camera_light_o(), on); }

bool CKaCarriedCamera::IsLightOn() { return ReadLight(conf_carried_camera_light_o()); }
