#pragma once
// What the carried camera sees, following the head: the machine's cameras "usb" on the camera
// library stand-ins, and the stand-ins' world (the taught places of sockets and cells, each
// where the test says it truly lies) that the carried camera draws at every snap, so that the
// matching stand-in's computed offset tells the head how far it is from the nearest place.
// Shared by the tests that close the loop between head moves and vision.
#include <array>
#include <cmath>
#include <cstdio>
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
#include "head/ka_nozzle.h"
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
#include "support/test_world.h"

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

// The world the carried camera sees, built once the machine is open through the stand-ins'
// own world (sim/world, as the launcher builds it): every socket's and key cell's taught
// position is a place where it truly stands (no error); a test moves a slot's place to where
// the slot truly lies. The camera library stand-in is attached to the world; the head's moves
// (its position signals, the machine's card being the built-in one) move the head in it, and
// the carried device's frames show the default template's square (side 128, angle 0) centred
// (Xh - Xt) / s, (Yh - Yt) / s pixels from the frame's centre, (Xh, Yh) the head, (Xt, Yt) the
// nearest place, s the model's template scale; with no place within 4.0 mm on both axes the
// frame is empty.
class camera_world {
 public:
  explicit camera_world(usb_cameras& cameras) : cameras_(cameras) {
    simworld::setup s;
    std::sscanf(model_row_of(machine_code())->template_scale, "%lf %lf", &s.mm_per_pixel[0], &s.mm_per_pixel[1]);
    s.carried_sn = machine_conf.camera_carried_sn;
    s.error_mm = 0;
    // The fixed camera looks up from the head's reference point.
    s.fixed_camera = std::array<double, 2>{ka_head()->x(), ka_head()->y()};
    for (const auto& nozzle : ka_nozzles())
      if (nozzle) s.nozzle_offsets.push_back({nozzle->offset_slot().x(), nozzle->offset_slot().y()});
    std::vector<simworld::place> places;
    for (const auto& [site, device] : ka_devices()) add_places(device, places);
    for (const std::shared_ptr<CKio>& medium : {std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2()),
                                                std::shared_ptr<CKio>(ka_tray()), std::shared_ptr<CKio>(ka_tubein()),
                                                std::shared_ptr<CKio>(ka_reelout()), std::shared_ptr<CKio>(ka_tubeout())})
      add_places(medium, places);
    const std::string path = test_world::path();
    simworld::create(path, s, places);
    world_.emplace(path);
    Json::Value attach(Json::objectValue);
    attach["op"] = "world";
    attach["path"] = path;
    EXPECT_TRUE(cameras_.control(json_compact(attach))["ok"].asBool());
    const auto head = ka_head();
    head_x_ = head->get_x();
    head_y_ = head->get_y();
    world_->set_head_mm(head_x_, head_y_);
    x_conn_ = sig_head_x.connect([this](double x) { moved(&x, nullptr); });
    y_conn_ = sig_head_y.connect([this](double y) { moved(nullptr, &y); });
  }
  ~camera_world() { cameras_.control(R"({"op":"world","path":null})"); }
  camera_world(const camera_world&) = delete;
  camera_world& operator=(const camera_world&) = delete;

  // The slot truly lies (dx, dy) mm from where it was taught when the world was built.
  void shift(const std::shared_ptr<CSlot>& slot, double dx, double dy) {
    for (const auto& p : world_->places())
      if (p.name == slot->node_name()) world_->set_truth(p.name, p.taught[0] + dx, p.taught[1] + dy, p.truth[2]);
  }
  simworld::world& world() { return *world_; }

 private:
  static void add_places(const std::shared_ptr<CKio>& medium, std::vector<simworld::place>& places) {
    if (!medium) return;
    for (const auto& cell : medium->key_cells())
      if (cell) places.push_back({cell->node_name(), {cell->x(), cell->y(), cell->z()}, {}});
  }

  void moved(const double* x, const double* y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (x) head_x_ = *x;
    if (y) head_y_ = *y;
    world_->set_head_mm(head_x_, head_y_);
  }

  usb_cameras& cameras_;
  std::optional<simworld::world> world_;
  std::mutex mutex_;
  double head_x_ = 0, head_y_ = 0;
  boost::signals2::scoped_connection x_conn_, y_conn_;
};

}  // namespace machine_test
