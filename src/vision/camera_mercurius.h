#pragma once
// The GX camera back end and its driver. The back end (namespace mer) starts and stops the GX
// camera library, lists the attached GX cameras by serial number and pairs them with the
// carried and the fixed camera; the boot binds the cam:: entry points to it on every model
// whose cameras are not HV cameras. The driver, created through cam::new_camera when a machine
// camera configured "usb" opens, takes frames of the configured size from the centre of the
// sensor by a software trigger; the library hands each frame to a capture callback on a thread
// of its own.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "vision/adv_cam.h"
#include "vision/camera_types.h"

class Mercurius : public IAdvCam {
 public:
  Mercurius(int32_t index, uint32_t width, uint32_t height);
  // Neither stops acquisition nor closes the device: the owner calls close() first.
  ~Mercurius() override = default;
  Mercurius(const Mercurius&) = delete;
  Mercurius& operator=(const Mercurius&) = delete;

  std::string name() override { return "Mercurius"; }
  // A failed step undoes nothing: once the device is open, the handle stays for close().
  int open() override;
  // Gain from the gain table (12 for an unknown name), then the scenario's exposure; neither is
  // clamped to the camera's range.
  int configure(const std::string& scenario) override;
  // A failed step keeps the handle, so the next close starts again with the stop.
  int close() override;
  // One frame by a software trigger, within 1000 ms. Frames are never written again once
  // handed out.
  cv::Mat grab() override;

 private:
  const int32_t index_;
  std::optional<gx_handle> handle_;
  const uint32_t width_;
  const uint32_t height_;
};

// The frame hand-over, one for every GX camera (the callback cannot tell cameras apart).
// Lock order: mer_grab_mutex, then mer_frame_mutex.
extern std::mutex mer_grab_mutex;
extern std::mutex mer_frame_mutex;
extern std::condition_variable mer_frame_ready;
// The last delivered frame's status (0: complete); a grab sets -1 before its trigger.
extern int32_t mer_frame_status;
// The last complete frame, in storage of its own for every frame.
extern cv::Mat mer_frame_image;
// Frames delivered so far: a grab waits for this to change, not for a mere wake-up.
extern uint64_t mer_frame_count;

namespace mer {

// Called by the library on its own thread once per delivered frame.
void capture_callback(gx_frame_callback_param* frame);

// The exposure of a scenario; "No such scenario." for any other name.
int32_t scenario_exposure(const std::string& scenario);

int mer_init();
// Harmless when the library is not loaded.
int mer_uninit();
// Lists the devices, pairs them and fails when a camera configured "usb" is missing. Every
// probe starts from an empty result.
void probe_cameras();
std::unique_ptr<IAdvCam> new_camera(int index, uint32_t width, uint32_t height);
std::optional<int> fixed_camera_id();
std::optional<int> carried_camera_id();
std::optional<std::string> fixed_camera_sn();
std::optional<std::string> carried_camera_sn();

}  // namespace mer
