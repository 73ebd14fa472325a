// The assembled machine of every model on the stand-ins: brought up on the card library
// stand-in as the boot does it, its body check, then closed and released without a part left
// behind, and brought up a second time in the same process.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/machine_id.h"
#include "core/machine_models.h"
#include "machine/machine_fixture.h"
#include "motion/fp0r.h"
#include "plc_sim.h"
#include "support/log_capture.h"

using namespace machine_test;

namespace {

// The relay PLC of the models that switch their clamps through it.
class plc_if_needed {
 public:
  plc_if_needed() {
    if (model_row_of(machine_code())->clamps != clamp_kind::plc_relay) return;
    plc_.emplace(plcsim::mode::relay);
    machine_conf.fp0r_mounted = "real";
    machine_conf.fp0r_port = plc_->slave_path();
    machine_conf.fp0r_idle = 0;
    fp0r_create_for_tq03();
  }
  ~plc_if_needed() {
    if (plc_) fp0r_destroy_for_tq03();
  }

 private:
  std::optional<plcsim::plc_stand_in> plc_;
};

struct code_override {
  explicit code_override(int code) { machine_code_override(code); }
  ~code_override() { machine_code_override(-1); }
};

}  // namespace

TEST(AssembledMachine, EveryModelComesUpChecksGoodAndLetsGoOfEveryPartTwice) {
  struct row {
    const char* model;
    int code;  // through the code seam after the model's set-up; 0: the model's own
  };
  const std::vector<row> rows = {{"tq02", 0}, {"tq02m", 0}, {"tq03", 0},  {"tq05", 0},
                                 {"tq05a", 0}, {"tq05ex", 0}, {"tq02", 110}, {"tq02", 111}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.code));
    machine_env env(r.model, card::sim);
    std::optional<code_override> seam;
    if (r.code) seam.emplace(r.code);
    const bool variant = model_row_of(machine_code())->variant_build;
    const bool fixed_camera = !variant || variant_parts_of(*model_row_of(machine_code())).fixed_camera;
    plc_if_needed plc;
    head_test::force_input(machine_conf.air_sensor_i, "1");
    head_test::force_input(machine_conf.door_sensor_i, "1");
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round == 1 ? "first bring-up" : "reload");
      log_capture log;
      {
        built_machine machine;
        ASSERT_TRUE(ka_head());
        EXPECT_FALSE(ka_devices().empty());
        EXPECT_EQ(avatar_bodycheck(), (avatar_check_result{0, "all good."}));
      }
      EXPECT_FALSE(log.contains("un-released resource found."));
      for (const char* part : {"ka_head", "ka_alarm", "ka_vision", "ka_carried_camera"})
        EXPECT_EQ(log.count(std::string("check ") + part + "().use_count() == 1 failed."), 0) << part;
      EXPECT_EQ(log.count("check ka_fixed_camera().use_count() == 1 failed."), fixed_camera ? 0 : 1);
      EXPECT_FALSE(ka_head());
      EXPECT_TRUE(ka_nozzles().empty());
      EXPECT_TRUE(ka_devices().empty());
    }
  }
}
