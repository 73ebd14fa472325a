#pragma once
// Shared by the machine tests: a machine of one model built as the boot builds it. The model's
// home and configuration (both cameras "fake"), the stores, the shared I/O service and a card
// (the built-in simulated one or the library stand-in), a started vision queue in
// ka_procqueue; then the instance made, Create, Conf_Load, Open and the template registry.
// The end undoes it in the boot's order: templates, Close, Release, the instance. Beside them,
// what brings up every model on the card library stand-in: the machine code seam (110, 111),
// the relay PLC where the model has one, and the variant clamp's wiring.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/blocking_service.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "head/head_fixture.h"
#include "machine/ka_avatar.h"
#include "machine/ka_vision_links.h"
#include "media/media_fixture.h"
#include "motion/fp0r.h"
#include "plc_sim.h"
#include "support/test_env.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

namespace machine_test {

enum class card { fake, sim };

// Everything a machine needs before it is made; tests change machine_conf and the options
// after it and before building.
class machine_env {
 public:
  // nozzle_travel_ms: how long the card stand-in's cylinders take, on the real clock. The card
  // stand-in's moves and homing take a hundredth of the time their speed patterns imply (a test
  // that times them sets CMMSIM_MOVE_TIME_SCALE itself, before this): the tests of whole
  // machines prove what moves where, and would spend most of their time waiting for it.
  explicit machine_env(const std::string& model = "tq05a", card kind = card::fake, int nozzle_travel_ms = 5)
      : env_(model) {
    if (!std::getenv("CMMSIM_MOVE_TIME_SCALE")) fast_moves_.set("CMMSIM_MOVE_TIME_SCALE", "0.01");
    media_test::use_model_conf();
    machine_conf.camera_carried_mounted = "fake";
    machine_conf.camera_fixed_mounted = "fake";
    if (kind == card::fake)
      head_test::start_fake_card();
    else
      head_test::start_wired_card(model_row_of(machine_code())->nozzles, nozzle_travel_ms);
    ka_vision_links_install();
    queue_ = std::make_shared<CProcQueue>(1, 100);
    queue_->start();
    ka_procqueue_set(queue_);
  }
  ~machine_env() {
    queue_->stop();
    ka_procqueue_set(nullptr);
  }

 private:
  scoped_env fast_moves_;
  head_test::head_env env_;
  head_test::running_io io_;
  std::shared_ptr<CProcQueue> queue_;
};

// Makes the instance and runs Create (and, unless told otherwise, Conf_Load and Open and the
// template registry); the end closes and releases whatever is registered.
class built_machine {
 public:
  enum class upto { create, open };
  explicit built_machine(upto until = upto::open) {
    ka_avatar_set(ka_avatar_make(machine_code()));
    EXPECT_EQ(ka_avatar()->Create(), 0);
    if (until == upto::create) return;
    EXPECT_EQ(ka_avatar()->Conf_Load(), 0);
    EXPECT_EQ(ka_avatar()->Open(), 0);
    bnw_visiton_init();
    bnw_visiton_reload();
  }
  ~built_machine() {
    visiton_release();
    if (auto avatar = ka_avatar()) {
      avatar->Close();
      avatar->Release();
    }
    ka_avatar_set(nullptr);
  }
  built_machine(const built_machine&) = delete;
  built_machine& operator=(const built_machine&) = delete;
};

// The relay PLC link of the models that switch their clamps through it, opened on a PLC
// stand-in's port before the machine is built and destroyed at the end.
class plc_link {
 public:
  explicit plc_link(const plcsim::plc_stand_in& plc) {
    machine_conf.fp0r_mounted = "real";
    machine_conf.fp0r_port = plc.slave_path();
    machine_conf.fp0r_idle = 0;
    fp0r_create_for_tq03();
  }
  ~plc_link() { fp0r_destroy_for_tq03(); }
  plc_link(const plc_link&) = delete;
  plc_link& operator=(const plc_link&) = delete;
};

// The pool the boot starts for jobs that wait (feeder steps, the tape output's feed), for the
// life of the object; a medium's Wait waits for the jobs it posted there.
class waiting_pool {
 public:
  waiting_pool() { blocking_service_start(); }
  ~waiting_pool() {
    blocking_service_stop();
    blocking_service_thread_join();
  }
  waiting_pool(const waiting_pool&) = delete;
  waiting_pool& operator=(const waiting_pool&) = delete;
};

// The machine code through its seam for the life of the object (the tq02 family's 110 and 111).
struct code_override {
  explicit code_override(int code) { machine_code_override(code); }
  ~code_override() { machine_code_override(-1); }
  code_override(const code_override&) = delete;
  code_override& operator=(const code_override&) = delete;
};

// The relay PLC of the models that switch their clamps through it, with the machine's link.
class plc_if_needed {
 public:
  plc_if_needed() {
    if (model_row_of(machine_code())->clamps != clamp_kind::plc_relay) return;
    plc_.emplace(plcsim::mode::relay);
    link_.emplace(*plc_);
  }

 private:
  std::optional<plcsim::plc_stand_in> plc_;
  std::optional<plc_link> link_;
};

// The variant's clamp on the card stand-in: its sensor follows the clamp output inverted, so
// the clamp is in position while it is off.
inline void wire_variant_clamp() {
  Json::Value setup = head_test::nozzle_wiring(model_row_of(machine_code())->nozzles);
  Json::Value clamp(Json::objectValue);
  clamp["input"] = static_cast<int>(conf_nozzle1_clamp_sensor_i());
  clamp["outputs"].append(static_cast<int>(conf_nozzle1_clamp_o()));
  clamp["invert"] = true;
  clamp["delay_ms"] = 0;
  setup["rules"].append(clamp);
  ASSERT_TRUE(card_start(json_compact(setup)));
}

}  // namespace machine_test
