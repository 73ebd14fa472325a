// The set-up of both camera library stand-ins: a file named by an environment variable, read
// when the library is loaded, and the per-device scene changed through the control call.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/camera/camera_libraries.h"
#include "support/test_env.h"
#include "vision/api_hv1351.h"
#include "vision/api_mercurius.h"

namespace {

struct stand_in {
  const char* label;
  const char* variable;
  bool (*load)();
  void (*unload)();
  Json::Value (*control)(const std::string&, bool);
};

const stand_in kStandIns[] = {
    {"hv", "HVSIM_CONFIG", api_hv1351_load, api_hv1351_unload,
     [](const std::string& r, bool may_fail) { return hv_control(r, may_fail); }},
    {"gx", "GXSIM_CONFIG", api_mercurius_load, api_mercurius_unload,
     [](const std::string& r, bool may_fail) { return gx_control(r, may_fail); }},
};

class camera_setup : public ::testing::TestWithParam<stand_in> {};

}  // namespace

TEST_P(camera_setup, a_file_named_by_the_environment_is_read_at_load) {
  const auto& s = GetParam();
  test_home home;
  const std::string good = (home.root() / "good.json").string();
  const std::string bad = (home.root() / "bad.json").string();
  std::ofstream(good) << R"({"devices": [{"sn": "cam one", "width": 320, "height": 240, "scene": {"empty": true}}]})";
  std::ofstream(bad) << R"({"devices": [{"sn": 7}]})";

  home.env().set(s.variable, good);
  ASSERT_TRUE(s.load());
  auto devices = s.control(R"({"op":"state"})", false)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["sn"].asString(), "cam one");
  EXPECT_EQ(devices[0]["width"].asInt(), 320);
  EXPECT_TRUE(devices[0]["scene"]["empty"].asBool());

  // A scene of its own for one device; other devices and bad requests are refused.
  s.control(R"({"op":"scene","device":1,"side":40,"dx":3,"angle":10})", false);
  const auto scene = s.control(R"({"op":"state"})", false)["devices"][0]["scene"];
  EXPECT_FALSE(scene["empty"].asBool());
  EXPECT_EQ(scene["side"].asDouble(), 40.0);
  EXPECT_EQ(scene["dx"].asDouble(), 3.0);
  EXPECT_EQ(scene["dy"].asDouble(), 0.0);
  EXPECT_EQ(scene["angle"].asDouble(), 10.0);
  EXPECT_FALSE(s.control(R"({"op":"scene","device":2})", true)["ok"].asBool());
  EXPECT_FALSE(s.control(R"({"op":"scene","device":1,"side":"big"})", true)["ok"].asBool());

  // A reset without a set-up reads the file again.
  s.control(R"({"op":"reset"})", false);
  EXPECT_TRUE(s.control(R"({"op":"state"})", false)["devices"][0]["scene"]["empty"].asBool());

  // A bad file leaves the default devices, and a reset says what is wrong with it.
  home.env().set(s.variable, bad);
  ASSERT_TRUE(s.load());
  EXPECT_EQ(s.control(R"({"op":"state"})", false)["devices"].size(), 2u);
  const auto refused = s.control(R"({"op":"reset"})", true);
  EXPECT_FALSE(refused["ok"].asBool());
  EXPECT_NE(refused["error"].asString().find("bad.json"), std::string::npos) << refused["error"].asString();

  // So does a set-up that fails half-way through the control call.
  EXPECT_FALSE(s.control(R"({"op":"reset","config":{"devices":[{"sn":"x"}],"faults":[{"entry":7}]}})", true)["ok"]
                   .asBool());
  devices = s.control(R"({"op":"state"})", false)["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["sn"].asString(), "");
  EXPECT_GT(devices[1]["width"].asInt(), 0);
  s.unload();
}

INSTANTIATE_TEST_SUITE_P(libraries, camera_setup, ::testing::ValuesIn(kStandIns),
                         [](const auto& info) { return std::string(info.param.label); });
