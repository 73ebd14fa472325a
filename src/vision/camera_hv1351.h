#pragma once
// The HV camera back end and its driver. The back end (namespace hv) starts and stops the HV
// camera library, lists the attached HV cameras by serial number and pairs them with the
// carried and the fixed camera; the boot binds the cam:: entry points to it on the models
// whose cameras are HV cameras. The driver, created through cam::new_camera when a machine
// camera configured "usb" opens, takes 512 x 512 frames from one fixed window of the sensor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vision/adv_cam.h"
#include "vision/camera_types.h"

class CAdvCameraHV1351 : public IAdvCam {
 public:
  static constexpr int frame_side = 512;

  CAdvCameraHV1351(int32_t device, uint32_t width, uint32_t height);
  // Frees only the driver: the owner has called close().
  ~CAdvCameraHV1351() override;
  CAdvCameraHV1351(const CAdvCameraHV1351&) = delete;
  CAdvCameraHV1351& operator=(const CAdvCameraHV1351&) = delete;

  std::string name() override { return "CamDaheng"; }
  // A refused BeginHVDevice keeps the buffer (close() frees it) and leaves no handle.
  int open() override;
  // Window, gains, blanking, snap speed, then the scenario's exposure; the library's
  // statuses are not looked at. An unknown scenario fails after all but the exposure.
  int configure(const std::string& scenario) override;
  // A refused EndHVDevice keeps handle and buffer, so a later close tries again. A snapshot
  // that never came back is given up on: its thread is left to the library.
  int close() override;
  // Refused ("Failed to capture image.") before configure() has set the window. The snapshot
  // runs on the driver's own thread and the grab waits for it as long as a GX grab waits for
  // its frame (hv::set_snap_wait): a camera that stops answering fails the grab ("Failed to
  // capture image: the camera does not answer."), said once in the log, and every later grab
  // at once until its snapshot has come back.
  cv::Mat grab() override;

  // The thread that calls HVSnapShot and the buffer it writes; shared with that thread, which
  // may outlive the driver inside a library that never answers.
  struct snapper;

 private:
  const int32_t device_;
  std::optional<hv_handle> handle_;
  std::shared_ptr<snapper> snapper_;  // made by open(), gone with close()
  // The 512 x 512 window is in force (configure() has set it since the open).
  std::atomic<bool> window_set_{false};
  // The live view, a calculation and training may grab at once, and they share the buffer.
  std::mutex grab_mutex_;
};

namespace hv {

// Serialises open, configure and close of every HV driver: the library is set up for one
// device at a time.
extern std::mutex hv_mutex;

// How long a grab waits for its snapshot: one second unless set (tests on a loaded machine
// stretch it).
void set_snap_wait(std::chrono::milliseconds wait);

// The exposure of a scenario; "No such scenario." for any other name.
int32_t scenario_exposure(const std::string& scenario);

// Device number -> serial number (trimmed) of the last probe.
extern std::map<int, std::string> serials;

int hv_init();
// Unloads the library; harmless when it is not loaded. A library that still holds a snapshot
// which never came back stays loaded (its thread is inside it), with a warning.
int hv_uninit();
// Lists the devices, pairs them and fails when a camera configured "usb" is missing. Every
// probe starts from an empty result.
void probe_cameras();
std::unique_ptr<IAdvCam> new_camera(int index, uint32_t width, uint32_t height);
std::optional<int> fixed_camera_id();
std::optional<int> carried_camera_id();
std::optional<std::string> fixed_camera_sn();
std::optional<std::string> carried_camera_sn();

}  // namespace hv
