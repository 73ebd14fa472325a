#pragma once
// Shared by the service modes' tests (calibration, height correction, the smith run): a tq05a
// built as the boot builds it, with the device application and the matching service of the
// peers' stand-in on 127.0.0.1, the templates at 0.25 mm per pixel (exact in binary, so the
// bounds are met exactly), the machine safe; a run to its end with the error that ended it; a
// head whose probe, picks and places a test scripts; the position events of slots.
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "config/settings.h"
#include "core/botex.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/engine_test_util.h"
#include "machine/camera_world.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "motion/ka_motion.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/db_cv.h"
#include "records/project.h"
#include "vision/vision_service.h"
#include "vision/visiton_t.h"

namespace service_test {

inline Json::Value json(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

// A matching answer: result, offset in image units, quality.
inline peersim::answer match(double x, double y, bool result = true, double quality = 0.5) {
  Json::Value v(Json::objectValue);
  v["result"] = result;
  v["offset"]["x"] = x;
  v["offset"]["y"] = y;
  v["angle"] = 0.0;
  v["quality"] = quality;
  return vision_test::reply(200, peersim::compact_json(v));
}

// Every scenario's empty look answers poorly and the identity well: a chip is seen everywhere,
// and centring finds every mark centred.
inline void chips_everywhere(vision_test::vision_service& vision) {
  for (const char* scenario : {"input_cell", "socket_cell", "output_cell"}) vision.answer_always(scenario, match(0, 0));
  vision.answer_always("identity", match(0, 0, true, 0.05));
}

// The machine as the boot builds it after the boot's links, the media options and the engine's
// lists. With `usb`, both cameras are "usb" on the camera library stand-ins (for the world the
// carried camera sees) and the templates keep the model's scale.
class service_machine {
 public:
  explicit service_machine(const engine_test::media_switches& s = {},
                           machine_test::card kind = machine_test::card::fake, bool usb = false)
      : env_("tq05a", kind) {
    device_port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(device_port);
    machine_conf.cv_uri = vision.base();
    bnw_boot_links_install();
    options_set_machine_io(s.mode);
    options_set_use_ancillary_tray(s.use_ancillary_tray);
    options_set_tray_as_trash(s.tray_as_trash);
    options_set_tray_inf_io(s.tray_inf_io);
    options_set_machine_io_model(s.io_model);
    if (usb) {
      usb_.emplace();
      usb_->start();
    } else {
      for (const char* scenario : {"socket_cell", "output_cell", "input_cell", "identity"})
        settings_put_text(std::string(scenario) + ".scale", "0.250 0.250");
    }
    machine_.emplace();
    bnw::bnw_setup();
    motion_set_machine_safe(true);
    db_cv_init();
  }
  ~service_machine() {
    bnw_release();
    db_cv_uninit();
    motion_set_machine_safe(false);
    engine_test::engine_lists_clear();
    machine_.reset();
    if (usb_) usb_->stop();
  }
  service_machine(const service_machine&) = delete;
  service_machine& operator=(const service_machine&) = delete;

  // The device application's "device/hwinfo" reply, whole.
  void hwinfo(const Json::Value& reply) {
    Json::Value settings(Json::objectValue);
    settings["hwinfo"] = reply;
    peersim::device_configure(device_port, settings);
  }
  // Only site A1 of the device application, with this adapter.
  void only_a1(const std::string& adapter = "ABC-123") {
    hwinfo(json(R"({"A1": {"device": "P1", "adapter": {"adapter": ")" + adapter + R"("}}})"));
  }
  // The project made current, with this info.
  static void project(const Json::Value& info) {
    Json::Value request(Json::objectValue);
    request["name"] = "calibration";
    request["info"] = info;
    request["qty"] = 1;
    project_new(request);
  }
  // The scenarios the matching service was asked for, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& e : vision.log()) out.push_back(e.target.substr(e.target.rfind('/') + 1));
    return out;
  }
  machine_test::usb_cameras& cameras() { return *usb_; }

 private:
  machine_test::machine_env env_;

 public:
  peersim::server peers;
  uint16_t device_port = 0;
  vision_test::vision_service vision;

 private:
  std::optional<machine_test::usb_cameras> usb_;
  std::optional<machine_test::built_machine> machine_;
};

// Runs one mode to its end: the botex that ended it, or none.
inline std::optional<botex_data> run(const std::function<bool()>& start) {
  std::mutex m;
  std::optional<botex_data> error;
  boost::signals2::scoped_connection c = bnw_sig_error().connect([&](const botex& e) {
    std::lock_guard<std::mutex> lock(m);
    error = botex_to_data(e);
  });
  EXPECT_TRUE(start());
  bnw_release();
  std::lock_guard<std::mutex> lock(m);
  return error;
}

inline std::string info_of(const std::optional<botex_data>& e) {
  return e ? e->payload["info"].asString() : std::string("<no error>");
}

inline std::shared_ptr<CKaDevice> device(const std::string& site) { return ka_devices().at(site); }
inline std::shared_ptr<CSlot> socket(const std::string& site, const std::string& name) {
  return device(site)->GetSlotMap().at(name);
}
inline std::shared_ptr<CSlot> cell(const std::shared_ptr<CKio>& medium, const std::string& name) {
  return medium->GetSlotMap().at(name);
}
inline void use(CSlot& slot, bool on) {
  slot.Use(on);
  slot.Sync_Used();
}
inline void use(CKio& medium, bool on) {
  medium.Use(on);
  medium.Sync_Used();
}

// How often each slot raised its position event.
class position_events {
 public:
  void watch(const std::shared_ptr<CSlot>& slot) {
    const std::string node = slot->node_name();
    conns_.emplace_back(slot->sig.connect([this, node](sig_s<SLOT_SIG> s) {
      if (s.code != SS_POSITION) return;
      std::lock_guard<std::mutex> lock(m_);
      ++counts_[node];
    }));
  }
  int count(const std::shared_ptr<CSlot>& slot) {
    std::lock_guard<std::mutex> lock(m_);
    return counts_[slot->node_name()];
  }

 private:
  std::mutex m_;
  std::map<std::string, int> counts_;
  std::vector<boost::signals2::scoped_connection> conns_;
};

// A head whose probe answers a height per slot (the slot's node name; others its Z - 0.25),
// -1 or raises, and whose picks and places answer as told; it records each call. Moves stay the
// base head's. Installed in place of the machine's head for the life of the object.
class scripted_head : public CKaHead {
 public:
  using CKaHead::CKaHead;

  struct call {
    std::string what;  // "probe", "pick", "place"
    std::string node;
    int nozzle = -1;
    double limit = 0;  // the probe's limit
  };

  int auto_height(const ka_point_p& target, double z_limit, double& height, int nozzle) override {
    const auto slot = std::dynamic_pointer_cast<CSlot>(target);
    const std::string node = slot ? slot->node_name() : std::string();
    record({"probe", node, nozzle, z_limit});
    std::lock_guard<std::mutex> lock(m_);
    if (probe_raises) BOTEX_THROW(BE_GENERIC, botex_info_json("probe failed"));
    if (probe_refuses) return -1;
    if (probe_leaves_nothing) return 0;
    const auto h = heights.find(node);
    height = h != heights.end() ? h->second : (target ? target->z() - 0.25 : 0.0);
    return 0;
  }
  int Pick(const std::shared_ptr<CSlot>& slot, const std::vector<int>& nozzle_set, std::vector<int>& result,
           int) override {
    record({"pick", slot ? slot->node_name() : std::string(), nozzle_set.empty() ? -1 : nozzle_set.front(), 0});
    std::lock_guard<std::mutex> lock(m_);
    if (pick_refuses) return -1;
    result = pick_empty ? nozzle_set : std::vector<int>{};
    return static_cast<int>(result.size());
  }
  int Place(const std::shared_ptr<CSlot>& slot, const std::vector<int>& nozzle_set, std::vector<int>& result,
            int) override {
    record({"place", slot ? slot->node_name() : std::string(), nozzle_set.empty() ? -1 : nozzle_set.front(), 0});
    std::lock_guard<std::mutex> lock(m_);
    if (place_fails_at == (slot ? slot->node_name() : std::string())) return -1;
    result = nozzle_set;  // as a head that leaves its nozzles listed
    return static_cast<int>(result.size());
  }

  std::vector<call> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what + " " + c.node);
    return out;
  }

  // Set before a run.
  std::map<std::string, double> heights;
  bool probe_raises = false, probe_refuses = false, probe_leaves_nothing = false;
  bool pick_refuses = false, pick_empty = false;
  std::string place_fails_at;

 private:
  void record(call c) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(c));
  }
  std::mutex m_;
  std::vector<call> calls_;
};

class head_swap {
 public:
  head_swap() : old_(ka_head()), head(std::make_shared<scripted_head>(ka_nozzles())) {
    head->Conf_Load();
    head->Open();
    ka_head_set(head);
  }
  ~head_swap() { ka_head_set(old_); }
  head_swap(const head_swap&) = delete;
  head_swap& operator=(const head_swap&) = delete;

 private:
  std::shared_ptr<CKaHead> old_;

 public:
  std::shared_ptr<scripted_head> head;
};

}  // namespace service_test
