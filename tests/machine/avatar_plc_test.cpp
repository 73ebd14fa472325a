// Open on the tq03: the relay PLC gets one line feed before any clamp code; other models write
// nothing to a PLC link.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "machine/machine_fixture.h"
#include "motion/fp0r.h"
#include "options/options.h"
#include "plc_sim.h"
#include "support/log_capture.h"

using namespace machine_test;

TEST(AvatarOpen, TheRelayModelFeedsThePlcOneLineFeedBeforeAnyClampCode) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  machine_env env("tq03", card::sim);
  options_set_tray_inf_io(false);
  machine_conf.fp0r_mounted = "real";
  machine_conf.fp0r_port = plc.slave_path();
  machine_conf.fp0r_idle = 0;
  fp0r_create_for_tq03();
  {
    log_capture log;
    built_machine machine;
    ASSERT_TRUE(plc.wait_codes(1, std::chrono::seconds(30)));
    const auto codes = plc.codes();
    EXPECT_EQ(codes.front().code, 0x0A);
    EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](const auto& c) { return c.code == 0x0A; }), 1);
    EXPECT_TRUE(log.contains("Initializing FP0R"));
  }
  fp0r_destroy_for_tq03();
}

TEST(AvatarOpen, OtherModelsWriteNothingToAPlcLink) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  machine_env env("tq05a");
  machine_conf.fp0r_mounted = "real";
  machine_conf.fp0r_port = plc.slave_path();
  machine_conf.fp0r_idle = 0;
  // A link registered on a model that has none in use stays silent.
  fp0r_create_for_tq03();
  {
    log_capture log;
    built_machine machine;
    EXPECT_FALSE(log.contains("Initializing FP0R"));
  }
  fp0r_destroy_for_tq03();
  EXPECT_TRUE(plc.codes().empty());
}
