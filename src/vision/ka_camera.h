#pragma once
// A machine camera: the carried camera on the head or the fixed camera that looks up at the
// nozzles. The machine instance creates, opens and closes it and publishes it in the part
// registry; opening creates the driver that its configuration names, which the camera owns
// until it closes. The vision object configures it, switches its light (a motion-card
// output), grabs from its driver and trains templates through it.
//
// Beside it, the camera back end's entry points (cam::): empty until the boot binds them to
// the vendor back end of the machine's model.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/back_end.h"
#include "vision/adv_cam.h"

class visiton_t;

namespace cam {
// Starts the vendor library; 0 when done.
extern std::function<int()> init;
// Stops it; 0 when done.
extern std::function<int()> uninit;
// Finds the attached cameras and pairs them with the carried and the fixed camera.
extern std::function<void()> probe_cameras;
// A new, unopened driver of the device with that index, for frames of width x height.
extern std::function<std::unique_ptr<IAdvCam>(int, uint32_t, uint32_t)> new_camera;
// The paired devices: index counted from 1, and serial number.
extern std::function<std::optional<int>()> fixed_camera_id;
extern std::function<std::optional<int>()> carried_camera_id;
extern std::function<std::optional<std::string>()> fixed_camera_sn;
extern std::function<std::optional<std::string>()> carried_camera_sn;
}  // namespace cam

class CKaCamera : public CBackEnd<int> {
 public:
  explicit CKaCamera(std::string name);
  // Does not close the driver: the machine instance closes the camera first.
  virtual ~CKaCamera();
  CKaCamera(const CKaCamera&) = delete;
  CKaCamera& operator=(const CKaCamera&) = delete;

  virtual int Open() { return 0; }
  // Closes and deletes the driver; 0 at once without one. A throwing close() keeps it.
  virtual int Close();
  // The driver's configure() for one scenario; 0 without a driver.
  virtual int Configure(const std::string& scenario);
  virtual int Light(bool on) = 0;
  // A failed read of the output answers off.
  virtual bool IsLightOn() = 0;
  virtual const std::string& Name() const { return name_; }

  // The driver, for grabbing; null while the camera is closed.
  IAdvCam* GetDevice() const { return driver_.get(); }
  // Grabs, cuts a width x height grey template out of the frame's centre and hands it to
  // the scenario's visiton_t; at trace severity the frame and the template are also saved
  // as "<output>/<seconds>.capture.jpg" and ".templ.jpg". -1 without a driver.
  int Train(const std::shared_ptr<visiton_t>& visiton, int32_t width, int32_t height);

 protected:
  // Checks the size text and the driver word, creates the driver, stores it and opens it.
  // word_error is the camera's message for an unknown word, with "{1}" for the word.
  void OpenDriver(const std::string& size_text, const std::string& word,
                  const std::function<std::optional<int>()>& device_id, const std::string& word_error);
  int SetLight(int32_t channel, bool on);
  static bool ReadLight(int32_t channel);

 private:
  std::unique_ptr<IAdvCam> driver_;
  const std::string name_;
};
