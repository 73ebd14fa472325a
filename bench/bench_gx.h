#pragma once
// The carried camera "usb" on the GX library stand-in at the given size, for the benchmarks that
// run a real camera driver; the configuration is set for the camera the benchmark opens next.
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "vision/api_mercurius.h"
#include "vision/camera_mercurius.h"
#include "vision/ka_camera.h"

inline void bench_gx_carried_camera(const std::string& size) {
  mer::mer_init();
  cam::carried_camera_id = [] { return std::optional<int>(1); };
  cam::new_camera = [](int id, uint32_t w, uint32_t h) -> std::unique_ptr<IAdvCam> {
    return std::make_unique<Mercurius>(id, w, h);
  };
  machine_conf.camera_carried_mounted = "usb";
  machine_conf.camera_carried_size = size;
}
