#pragma once
// What the carried camera sees, following the head: the machine's cameras "usb" on the camera
// library stand-ins, and a world of marks (the taught places of sockets and cells, each where
// the test says it truly lies) drawn into the carried camera's scene after every head move, so
// that the matching stand-in's computed offset tells the head how far it is from the nearest
// mark. Shared by the tests that close the loop between head moves and vision.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/dll/shared_library.hpp>
#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/json_utils.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "support/camera/camera_libraries.h"
#include "support/test_env.h"
#include "vision/api_hv1351.h"
#include "vision/camera_back_end.h"
#include "vision/ka_camera.h"

namespace machine_test {

// Both cameras "usb" on the camera library stand-in the back end picks for the model (HV or
// GX), with two devices whose serials pair with the carried ("SN-C", device 2) and the fixed
// camera ("SN-F", device 1). Each bring-up chooses, starts and probes the back end as the boot
// does; the machine's cameras then open their paired devices through cam::new_camera, and
// Close closes them. It sets the configuration itself: make it after the machine's environment
// and start it before the machine is built.
class usb_cameras {
 public:
  static constexpr int carried_device = 2;

  usb_cameras() {
    machine_conf.camera_carried_mounted = "usb";
    machine_conf.camera_fixed_mounted = "usb";
    machine_conf.camera_carried_sn = "SN-C";
    machine_conf.camera_fixed_sn = "SN-F";
    const std::string file = std::string(std::getenv("TMPDIR")) + "/cameras.json";
    std::ofstream(file) << R"({"devices": [{"sn": "SN-F", "width": 2448, "height": 2048},)"
                        << R"( {"sn": "SN-C", "width": 2448, "height": 2048}]})";
    env_.set("HVSIM_CONFIG", file);
    env_.set("GXSIM_CONFIG", file);
  }
  ~usb_cameras() { camera_unbind(); }
  usb_cameras(const usb_cameras&) = delete;
  usb_cameras& operator=(const usb_cameras&) = delete;

  void start() {
    camera_back_end_choose();
    camera_back_end_start();
    camera_back_end_probe();
    hv_ = api_hv1351_library.is_loaded();
    EXPECT_EQ(cam::carried_camera_sn(), "SN-C");
    EXPECT_EQ(cam::fixed_camera_sn(), "SN-F");
    control(R"({"op":"journal_clear"})");
  }
  void stop() { camera_back_end_stop(); }

  // The devices' open flags, by device number from 1.
  std::vector<bool> open() {
    const Json::Value state = control(R"({"op":"state"})");
    std::vector<bool> out;
    for (const auto& d : state["devices"]) out.push_back(d["open"].asBool());
    return out;
  }
  long opens() { return journal(hv_ ? "BeginHVDevice" : "GXOpenDevice").size(); }
  long closes() { return journal(hv_ ? "EndHVDevice" : "GXCloseDevice").size(); }
  bool hv() const { return hv_; }

  Json::Value control(const std::string& request) { return hv_ ? hv_control(request) : gx_control(request); }
  Json::Value journal(const std::string& fn) { return hv_ ? hv_journal(fn) : gx_journal(fn); }

 private:
  scoped_env env_;
  bool hv_ = false;
};

// The marks the carried camera can see, and the scene that follows the head. Built once the
// machine is open: every socket's and key cell's taught position becomes a mark where it
// stands; a test shifts a slot's mark to where the slot truly lies. After every head move the
// carried device's scene is the default template's square (side 128, angle 0) centred
// (Xh - Xt) / s, (Yh - Yt) / s pixels from the frame's centre, (Xh, Yh) the head, (Xt, Yt) the
// nearest mark, s the model's template scale; with no mark within 4.0 mm on both axes the scene
// is empty.
class camera_world {
 public:
  static constexpr double reach_mm = 4.0;
  static constexpr double side_px = 128.0;

  explicit camera_world(usb_cameras& cameras) : cameras_(cameras) {
    scale_ = std::atof(model_row_of(machine_code())->template_scale);
    for (const auto& [site, device] : ka_devices()) add_marks(device);
    for (const std::shared_ptr<CKio>& medium : {std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2()),
                                                std::shared_ptr<CKio>(ka_tray()), std::shared_ptr<CKio>(ka_tubein()),
                                                std::shared_ptr<CKio>(ka_reelout()), std::shared_ptr<CKio>(ka_tubeout())})
      add_marks(medium);
    // The library draws the scene from the sensor's centre and cuts the frame by the region in
    // force: the scene moves by the region's centre minus the sensor's, so the square stands
    // where the world means it in the frame.
    const Json::Value state = cameras_.control(R"({"op":"state"})");
    const Json::Value& d = state["devices"][usb_cameras::carried_device - 1];
    const Json::Value& region = d["region"];
    if (region.isObject()) {
      frame_shift_x_ = region["offset_x"].asDouble() + region["width"].asDouble() / 2 - d["width"].asDouble() / 2;
      frame_shift_y_ = region["offset_y"].asDouble() + region["height"].asDouble() / 2 - d["height"].asDouble() / 2;
    }
    const auto head = ka_head();
    head_x_ = head->get_x();
    head_y_ = head->get_y();
    x_conn_ = sig_head_x.connect([this](double x) { moved(&x, nullptr); });
    y_conn_ = sig_head_y.connect([this](double y) { moved(nullptr, &y); });
    draw();
  }
  camera_world(const camera_world&) = delete;
  camera_world& operator=(const camera_world&) = delete;

  // The slot truly lies (dx, dy) mm from where it was taught when the world was built.
  void shift(const std::shared_ptr<CSlot>& slot, double dx, double dy) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& m = marks_.at(slot->node_name());
      m.x = m.taught_x + dx;
      m.y = m.taught_y + dy;
    }
    draw();
  }
  double frame_shift_x() const { return frame_shift_x_; }
  double scale() const { return scale_; }
  // How many scenes were drawn.
  int drawn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return drawn_;
  }

 private:
  struct mark {
    double taught_x, taught_y, x, y;
  };

  void add_marks(const std::shared_ptr<CKio>& medium) {
    if (!medium) return;
    for (const auto& cell : medium->key_cells())
      if (cell) marks_[cell->node_name()] = mark{cell->x(), cell->y(), cell->x(), cell->y()};
  }

  void moved(const double* x, const double* y) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (x) head_x_ = *x;
      if (y) head_y_ = *y;
    }
    draw();
  }

  void draw() {
    Json::Value scene(Json::objectValue);
    scene["op"] = "scene";
    scene["device"] = usb_cameras::carried_device;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const mark* nearest = nullptr;
      double best = 0;
      for (const auto& [name, m] : marks_) {
        if (std::fabs(head_x_ - m.x) >= reach_mm || std::fabs(head_y_ - m.y) >= reach_mm) continue;
        const double d = std::hypot(head_x_ - m.x, head_y_ - m.y);
        if (!nearest || d < best) nearest = &m, best = d;
      }
      if (nearest) {
        scene["side"] = side_px;
        scene["angle"] = 0.0;
        scene["dx"] = (head_x_ - nearest->x) / scale_ + frame_shift_x_;
        scene["dy"] = (head_y_ - nearest->y) / scale_ + frame_shift_y_;
      } else {
        scene["empty"] = true;
      }
      ++drawn_;
    }
    cameras_.control(json_compact(scene));
  }

  usb_cameras& cameras_;
  double scale_ = 1;
  double frame_shift_x_ = 0, frame_shift_y_ = 0;
  std::mutex mutex_;
  std::map<std::string, mark> marks_;
  double head_x_ = 0, head_y_ = 0;
  int drawn_ = 0;
  boost::signals2::scoped_connection x_conn_, y_conn_;
};

}  // namespace machine_test
