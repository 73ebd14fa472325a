// The smith run: calibration then height correction in one engine run, its joined result,
// a calibration failure that keeps the heights untouched, a start while busy; and the whole
// of it on an assembled tq05a whose carried camera sees a world where A1's sockets lie off
// their taught places.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ka_head_parse.h"
#include "engine/bnw_cali.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_everest.h"
#include "engine/bnw_packconv.h"
#include "engine/service_fixture.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "peer_vision.h"
#include "support/gate.h"

using namespace service_test;

TEST(Smith, ResultJoinsBothAndAFailedCalibrationKeepsTheHeights) {
  service_machine m({"TapeIn-to-Tray"});
  EXPECT_EQ(smith_info_json(), json(R"({"xy": null, "z": null})"));
  head_swap swap;
  chips_everywhere(m.vision);
  m.only_a1();
  m.vision.answer_always("socket_cell", match(0, 0, false));  // no match: the calibration fails
  const auto error = run(smith_start);
  ASSERT_TRUE(error);
  EXPECT_EQ(info_of(error), "Calc() failed");
  const Json::Value r = smith_info_json();
  EXPECT_EQ(r["xy"], cali_info_json());
  EXPECT_EQ(r["xy"]["A1"]["M1"], json(R"({"error": "no_pass"})"));
  EXPECT_TRUE(r["z"].isNull());
  EXPECT_TRUE(swap.head->calls().empty());
  EXPECT_EQ(bnw_run_name(), "smith");

  // A start while another run holds the engine changes nothing.
  gate g;
  ASSERT_TRUE(engine_test::start("other", [&] { g.wait(); }));
  EXPECT_FALSE(smith_start());
  EXPECT_FALSE(cali_start());
  EXPECT_FALSE(ever_start());
  g.open();
  bnw_release();
  EXPECT_EQ(bnw_run_name(), "other");
}

namespace {

// Teaches every socket and key cell a place of its own, 15 mm apart, at Z `z`.
void teach_places(double z) {
  double x = 20;
  auto teach = [&](const std::shared_ptr<CSlot>& s) {
    s->set_org(x, 60.0, z);
    x += 15;
  };
  for (const auto& [site, d] : ka_devices())
    for (const auto& s : d->key_cells()) teach(s);
  for (const std::shared_ptr<CKio>& m : {std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2()),
                                        std::shared_ptr<CKio>(ka_tray())})
    if (m)
      for (const auto& c : m->key_cells()) teach(c);
}

}  // namespace

TEST(SmithWorld, CalibratesThroughTheCameraAndTeachesOneHeightToEverySocket) {
  for (const std::string adapter : {"ABC-123", "AB"}) {
    SCOPED_TRACE(adapter);
    service_machine m({"TapeIn-to-Tray", false, false, false, "S4"}, machine_test::card::fake, true);
    head_test::force_input(machine_conf.air_sensor_i, "1");
    head_test::force_input(machine_conf.door_sensor_i, "1");
    teach_places(30.0);
    machine_test::camera_world world(m.cameras());
    Json::Value quality(Json::objectValue);
    for (const char* scenario : {"input_cell", "socket_cell", "output_cell"}) quality["quality"][scenario] = 0.5;
    peersim::vision_configure(m.vision.port, quality);
    m.only_a1(adapter);
    service_machine::project(json(R"({"adapter:0": "ABC"})"));
    for (const auto& s : device("A1")->key_cells()) world.shift(s, 0.3, -0.2);

    const auto error = run(smith_start);
    const Json::Value r = smith_info_json();
    if (adapter == "AB") {
      EXPECT_EQ(r["xy"]["A1"], json(R"({"error": "no_match"})"));
      continue;
    }
    ASSERT_FALSE(error) << info_of(error);
    const auto delta = ka_point_parse(r["xy"]["A1"]["S1"]["delta"].asString());
    EXPECT_NEAR(delta->x(), 0.3, 0.05);
    EXPECT_NEAR(delta->y(), -0.2, 0.05);
    EXPECT_EQ(delta->z(), 0.0);
    const Json::Value& z = r["z"];
    EXPECT_TRUE(z.isMember(ka_reelin1()->KioTag()));
    EXPECT_EQ(z["A1"].getMemberNames(), std::vector<std::string>{"S1"});
    const double measured = ka_point_parse(z["A1"]["S1"]["new_ord"].asString())->z();
    for (const auto& s : device("A1")->key_cells()) EXPECT_EQ(s->z(), measured) << s->node_name();
  }
}
