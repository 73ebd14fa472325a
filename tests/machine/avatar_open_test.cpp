// Open and close on the card stand-in: the relay PLC of the tq03 gets one line feed before any
// clamp code (other models write nothing to a PLC link); the outputs at rest after Open, the
// nozzles turned home and the alarm closed by Close.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "machine/machine_fixture.h"
#include "motion/api_comizoa.h"
#include "vision/ka_camera.h"
#include "options/options.h"
#include "support/log_capture.h"
#include "config/config.h"
#include <fmt/format.h>

using namespace machine_test;

TEST(AvatarOpen, TheRelayModelFeedsThePlcOneLineFeedBeforeAnyClampCode) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  machine_env env("tq03", card::sim);
  options_set_tray_inf_io(false);
  plc_link link(plc);
  log_capture log;
  built_machine machine;
  ASSERT_TRUE(plc.wait_codes(1, std::chrono::seconds(30)));
  const auto codes = plc.codes();
  EXPECT_EQ(codes.front().code, 0x0A);
  EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](const auto& c) { return c.code == 0x0A; }), 1);
  EXPECT_TRUE(log.contains("Initializing FP0R"));
}

TEST(AvatarOpen, OtherModelsWriteNothingToAPlcLink) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  machine_env env("tq05a");
  {
    // A link registered on a model that has none in use stays silent.
    plc_link link(plc);
    log_capture log;
    built_machine machine;
    EXPECT_FALSE(log.contains("Initializing FP0R"));
  }
  EXPECT_TRUE(plc.codes().empty());
}

TEST(AvatarOpen, OnTheCardStandInOpenSetsTheOutputsAtRestAndCloseTurnsTheNozzlesHome) {
  machine_env env("tq05a", card::sim);
  options_set_machine_io("Tray-to-Tray");
  options_set_tray_inf_io(false);
  log_capture log;
  built_machine machine(built_machine::upto::create);
  ka_avatar()->Conf_Load();
  // Lights left on: Open switches them off (a light already off is not written).
  _cmmDoPutOne(machine_conf.carried_camera_light_o, 1);
  _cmmDoPutOne(machine_conf.fixed_camera_light_o, 1);
  head_test::journal_clear();
  ka_avatar()->Open();
  EXPECT_FALSE(ka_carried_camera()->IsLightOn());
  EXPECT_FALSE(ka_fixed_camera()->IsLightOn());
  const auto puts = head_test::calls_of("cmmDoPutOne");
  auto put = [&](long channel, int value) {
    const std::string call = "cmmDoPutOne(" + std::to_string(channel) + "," + std::to_string(value) + ")";
    return std::find(puts.begin(), puts.end(), call) != puts.end();
  };
  for (long channel : {machine_conf.alarm_red_o, machine_conf.alarm_yellow_o, machine_conf.alarm_green_o,
                       machine_conf.alarm_buzz_o, machine_conf.carried_camera_light_o, machine_conf.fixed_camera_light_o})
    EXPECT_TRUE(put(channel, 0)) << channel;
  for (int n = 1; n <= 4; ++n) {
    for (const char* key : {"cylinder_o", "suck_o", "puff_o"}) {
      const long channel = conf_value_json(fmt::format("nozzle{}_{}", n, key)).asInt();
      EXPECT_TRUE(put(channel, 0)) << n << " " << key;
    }
  }

  head_test::journal_clear();
  ka_avatar()->Close();
  for (int axis = 4; axis <= 7; ++axis)
    EXPECT_TRUE(eventually([&] {
      for (const auto& call : head_test::calls_of("cmmSxMoveToStart"))
        if (call.rfind("cmmSxMoveToStart(" + std::to_string(axis) + ",0", 0) == 0) return true;
      return false;
    })) << axis;
  EXPECT_TRUE(log.contains("~CBotAlarm::Close"));
}
