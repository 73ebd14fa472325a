#pragma once
// The GX camera back end and its driver. The back end (namespace mer) starts and stops the GX
// camera library, lists the attached GX cameras by serial number and pairs them with the
// carried and the fixed camera; the boot binds the cam:: entry points to it on every model
// whose cameras are not HV cameras. The driver, created through cam::new_camera when a machine
// camera configured "usb" opens, takes frames of the configured size from the centre of the
// sensor by a software trigger; the library hands each frame to a capture callback on a thread
// of its own, with the user parameter the driver registered, so that each frame reaches only
// its own driver's frame slot.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "vision/adv_cam.h"
#include "vision/camera_types.h"

namespace mer {

// How long a grab waits for its frame before "Grab timed out": one second unless set.
void set_frame_wait(std::chrono::milliseconds wait);

// Where the capture callback hands one driver's frames to its grab. Each grab takes a new
// sequence number and waits for a frame stamped with it; the callback stamps a frame with the
// number of the grab waiting at that moment and drops a frame that no grab waits for (a late
// frame of a grab that gave up). The library's frame record carries no trigger number, so a
// late frame that comes while the same camera's next grab already waits is taken by that grab.
struct frame_slot {
  explicit frame_slot(int32_t index) : index(index) {}
  const int32_t index;  // the camera's, for the log
  std::mutex mutex;
  std::condition_variable ready;  // signalled by the callback after each frame it keeps
  uint64_t last_grab = 0;         // the number of the latest grab
  uint64_t waiting = 0;           // the number of the grab that waits now, 0 for none
  uint64_t image_grab = 0;        // the grab the status and image below belong to
  int32_t status = 0;             // 0 for a complete frame, the library's status otherwise
  cv::Mat image;                  // the last complete frame kept, in storage of its own
};

}  // namespace mer

class Mercurius : public IAdvCam {
 public:
  Mercurius(int32_t index, uint32_t width, uint32_t height);
  // Neither stops acquisition nor closes the device: the owner calls close() first. Frames of a
  // device left open are dropped from then on.
  ~Mercurius() override;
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
  // One frame of this camera by a software trigger, within 1000 ms. Frames are never written
  // again once handed out.
  cv::Mat grab() override;

  // The driver's frame hand-over (tests wake its grab without a frame).
  const std::shared_ptr<mer::frame_slot>& frame_slot() const { return slot_; }

 private:
  const int32_t index_;
  std::optional<gx_handle> handle_;
  const uint32_t width_;
  const uint32_t height_;
  const std::shared_ptr<mer::frame_slot> slot_;
  // The user parameter registered with the callback: a number that names the slot, never its
  // address, so that a frame for a driver already destroyed finds nothing.
  const uintptr_t token_;
};

// Serialises whole grabs of all GX cameras; taken before a slot's mutex.
extern std::mutex mer_grab_mutex;

namespace mer {

// Called by the library on its own thread once per delivered frame; the frame's user parameter
// names the driver's slot. A frame of an unknown device, or one that no grab waits for, is
// dropped with a debug line.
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
