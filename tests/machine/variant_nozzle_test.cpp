// The clamp nozzle on the card stand-in: when its clamp counts as in position, what its clamp
// operations write, the cylinder operations' fixed answers, and an unwired clamp.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/ka_point.h"
#include "motion/api_comizoa.h"
#include "support/expect.h"
#include "variant_head_fixture.h"

using namespace variant_test;

namespace {

class variant_nozzle : public testing::Test {
 protected:
  variant_rig rig{{111, 1, 0}};
  CKaNozzle& nozzle() { return *rig.nozzles.front(); }
};

TEST_F(variant_nozzle, ClampIsInPositionOnlyWithTheSensorOnAndTheOutputOff) {
  struct row {
    const char* sensor;
    int output;
    bool in_position;
  };
  for (const row& r : {row{"1", 0, true}, row{"1", 1, false}, row{"0", 0, false}, row{"0", 1, false}}) {
    head_test::force_input(kClampIn, r.sensor);
    ASSERT_EQ(_cmmDoPutOne(kClampOut, r.output), 0);
    EXPECT_EQ(nozzle().clamp_released(), r.in_position) << "sensor " << r.sensor << " output " << r.output;
  }
}

TEST_F(variant_nozzle, ClampOffWritesTheInverseToTheClampOutput) {
  EXPECT_EQ(nozzle().clamp_off(true), 0);
  EXPECT_EQ(nozzle().clamp_off(false), 0);
  EXPECT_EQ(nozzle().clamp_on(true), 0);
  EXPECT_EQ(head_test::calls_of("cmmDoPutOne"), (calls{put(kClampOut, 0), put(kClampOut, 1), put(kClampOut, 1)}));
}

TEST_F(variant_nozzle, CylinderOperationsWriteNothingAndAnswerFixedValues) {
  EXPECT_EQ(nozzle().cylinder_up(true, true), 0);
  EXPECT_EQ(nozzle().cylinder_down(true, true), 0);
  EXPECT_FALSE(nozzle().cylinder_output());
  EXPECT_TRUE(nozzle().cylinder_sensor());
  EXPECT_TRUE(head_test::calls_of("cmmDoPutOne").empty());
  // So the base head's cylinder wait passes at once, without a pause.
  EXPECT_EQ(rig.head->PrepareXYMove(std::chrono::milliseconds(1000)), 0);
  EXPECT_TRUE(rig.steps({}).empty());
}

TEST_F(variant_nozzle, AnUnwiredClampIsNeverInPositionAndRefusesEveryXYMove) {
  machine_conf.nozzle1_clamp_o = -1;
  machine_conf.nozzle1_clamp_sensor_i = -1;
  EXPECT_FALSE(nozzle().clamp_released());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Nozzle is not in proper position.", [&] {
    rig.head->CameraTo(std::make_shared<ka_point_t>(10, 10, 0), 1, {1, 1, 1});
  }));
  for (const auto& call : journal_calls())
    EXPECT_TRUE(call.rfind("cmmIx", 0) != 0 && call.rfind("cmmMx", 0) != 0 && call.rfind("cmmSxMoveTo(0,", 0) != 0 &&
                call.rfind("cmmSxMoveTo(1,", 0) != 0)
        << call;
}

}  // namespace

namespace {

// The card stand-in's clamp nozzle: without a cylinder it is down at its depth (always without
// one), and an output held at 0 stays 0 for the read-back and the wiring.
TEST(variant_card, ACylinderlessNozzleIsDownAtItsDepthAndAHeldOutputStaysOff) {
  variant_rig rig({111, 1, 0});
  ASSERT_TRUE(card_start(R"({"axes":8,
      "rules":[{"input":1,"outputs":[2],"invert":true}],
      "nozzles":[{"nozzle":1,"suck_o":0,"puff_o":1,"air_sensor_i":0,"cylinder_o":-1,"cylinder_sensor_i":-1,
                  "down_z":5000}]})"));
  head_test::chip_under(1);
  ASSERT_EQ(_cmmDoPutOne(0, 1), 0);
  EXPECT_FALSE(head_test::nozzle_state(1)["holds"].asBool());
  ASSERT_EQ(_cmmStSetPosition(2, 0, 5000), 0);
  EXPECT_TRUE(head_test::nozzle_state(1)["holds"].asBool());

  card_control_text(R"({"op":"output_held","channel":2,"on":true})");
  ASSERT_EQ(_cmmDoPutOne(2, 1), 0);
  int32_t output = -1, sensor = -1;
  ASSERT_EQ(_cmmDoGetOne(2, &output), 0);
  ASSERT_EQ(_cmmDiGetOne(1, &sensor), 0);
  EXPECT_EQ(output, 0);
  EXPECT_EQ(sensor, 1);
  card_control_text(R"({"op":"output_held","channel":2,"on":false})");
  ASSERT_EQ(_cmmDoPutOne(2, 1), 0);
  ASSERT_EQ(_cmmDiGetOne(1, &sensor), 0);
  EXPECT_EQ(sensor, 0);
}

}  // namespace
