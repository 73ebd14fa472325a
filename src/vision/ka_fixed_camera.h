#pragma once
// The camera on the frame that looks up at the nozzles, for the scenarios "footprint" and
// "bare_nozzle". Owned by the part registry (ka_fixed_camera); absent on the single-nozzle
// models 110 and 111. Its driver, size and light come from the camera_fixed_* and
// fixed_camera_light_o configuration.
#include "vision/ka_camera.h"

class CKaFixedCamera : public CKaCamera {
 public:
  CKaFixedCamera();
  int Open() override;
  int Light(bool on) override;
  bool IsLightOn() override;
};
