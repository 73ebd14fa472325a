#pragma once
// The camera that rides on the head and serves every vision scenario but "footprint" and
// "bare_nozzle". Owned by the part registry (ka_carried_camera); its driver, size and light
// come from the camera_carried_* and carried_camera_light_o configuration.
#include "vision/ka_camera.h"

class CKaCarriedCamera : public CKaCamera {
 public:
  CKaCarriedCamera();
  int Open() override;
  int Light(bool on) override;
  bool IsLightOn() override;
};
