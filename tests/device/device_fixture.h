#pragma once
// Shared by the device tests: a machine of one model with its default configuration and both
// databases open, devices made the way the machine makes them, and a clamp the test steers.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "device/ka_device.h"
#include "media/ka_socket.h"
#include "media/media_fixture.h"
#include "motion/ka_clamp.h"
#include "options/options.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"
#include "support/json_text.h"

namespace device_test {

// A work folder for the model with its configuration defaults, the settings and records
// databases open, and the label S1. The card is a real one unless a test makes it "fake".
class device_env {
 public:
  explicit device_env(const std::string& model = "tq05a") : media_(model) {
    media_test::use_model_conf();
    machine_conf.comizoa_mounted = "card";
    options_set_machine_io_label("S1");
  }

 private:
  media_test::media_env media_;
};

// A session, a project and a job of one chip each, and the counters: what a run's results are
// booked into.
inline void open_run_records() {
  session_new(parse_json(R"({"name": "s", "info": null, "qty": 1})"));
  project_new(parse_json(R"({"name": "p", "info": {}, "qty": 1})"));
  job_new(parse_json(R"({"name": "j", "info": {}, "qty": 1})"));
  bnw_counters_open();
}

// A device of the layout, held by a shared pointer and loaded, as the machine makes it.
inline std::shared_ptr<CKaDevice> make_device(const std::string& name, const std::string& layout,
                                              const std::shared_ptr<CKaClamp>& clamp = nullptr) {
  options_set_machine_io_model(layout);
  auto device = std::make_shared<CKaDevice>(name, clamp);
  device->conf_load();
  return device;
}

inline std::vector<std::string> socket_names(const CKaDevice& device) {
  std::vector<std::string> out;
  for (const auto& s : device.sockets()) out.push_back(s->GetSlotName());
  return out;
}

inline std::shared_ptr<CSocket> socket_of(const CKaDevice& device, const std::string& name) {
  for (const auto& s : device.sockets())
    if (s->GetSlotName() == name) return s;
  return nullptr;
}

// A clamp that switches at once, records its switches and state queries, and can be made to
// ignore its switches (stuck).
class test_clamp : public CKaClamp {
 public:
  explicit test_clamp(bool on = false) : CKaClamp("Clamp_A1"), on_(on) {}
  int Disconnect() override { return 0; }
  bool State() override {
    ++states;
    return on_;
  }
  void Switch(bool on) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      switches_.push_back(on);
    }
    if (!stuck) on_ = on;
  }
  bool on() const { return on_; }
  std::vector<bool> switches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switches_;
  }

  std::atomic<bool> stuck{false};
  std::atomic<int> states{0};

 private:
  std::atomic<bool> on_;
  mutable std::mutex mutex_;
  std::vector<bool> switches_;
};

}  // namespace device_test
