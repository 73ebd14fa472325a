// The footprint check of the input stage: one shot over the fixed camera per carrying nozzle,
// each at angle 0, its job filed under the nozzle; the light and settle waits as lower bounds on
// the card stand-in; and a machine without a fixed camera.
#include "run/brave_footprint.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input_fixture.h"
#include "run/brave_hooks.h"
#include "support/curl_environment.h"
#include "support/log_capture.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"
#include "vision/vision_service.h"

using namespace input_test;

namespace {

// The writes of the fixed camera's light output, as 0 and 1.
std::vector<int> light_writes() {
  std::vector<int> out;
  const int channel = static_cast<int>(conf_fixed_camera_light_o());
  for (const auto& c : head_test::calls_of("cmmDoPutOne"))
    for (int v : {0, 1})
      if (c == fmt::format("cmmDoPutOne({},{})", channel, v)) out.push_back(v);
  return out;
}

class brave_footprint : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_conf.nozzle_vacuum_test = false;
    machine_conf.fixed_camera_stable_time = 150;
    machine_conf.fixed_camera_light_stable_time = 400;
    machine_conf.automatic_lighting = "always";
    service.answer_always("footprint",
                          vision_test::reply(200, R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.5})"));
    footprint_jobs.clear();
    first = load(nozzle(0));
    third = load(nozzle(2));
    head_test::journal_clear();
  }
  // The jobs are calculated while the service still answers.
  void TearDown() override {
    for (const auto& [n, job] : footprint_jobs)
      if (job) ka_vision()->WaitProcessed(job);
    machine_conf.automatic_lighting = "always";
    footprint_jobs.clear();
  }

  input_machine machine{{.card = machine_test::card::sim}};
  vision_test::vision_service service;
  int64_t first = 0;
  int64_t third = 0;
};

}  // namespace

TEST_F(brave_footprint, EachCarryingNozzleIsShotAtAngleZeroAndItsJobFiledUnderIt) {
  for (size_t n : {0u, 2u}) {
    nozzle(n)->rotate_to(30.0);
    nozzle(n)->rotate_wait();
  }
  log_capture log;
  brave::f_do_vision_check();
  ASSERT_EQ(footprint_jobs.size(), 2u);
  ASSERT_TRUE(footprint_jobs.count(0) && footprint_jobs.count(2));
  ASSERT_TRUE(footprint_jobs[0] && footprint_jobs[2]);
  EXPECT_EQ(footprint_jobs[0]->id, first);
  EXPECT_EQ(footprint_jobs[2]->id, third);
  EXPECT_EQ(head_test::calls_of("cmmIxLineTo").size(), 2u);
  for (size_t n : {0u, 2u}) EXPECT_EQ(nozzle(n)->angle(), 0.0);
  EXPECT_EQ(log.count("= switching scenario to footprint"), 1);
  // The next shot of a nozzle replaces its job.
  const auto old = footprint_jobs[0];
  ka_vision()->WaitProcessed(old);
  brave::f_do_vision_check();
  EXPECT_NE(footprint_jobs[0], old);
  EXPECT_EQ(footprint_jobs.size(), 2u);
}

TEST_F(brave_footprint, ALightAlreadyOnSkipsItsWaitButNotTheSettleWait) {
  const auto camera = ka_fixed_camera();
  ASSERT_TRUE(camera);
  camera->Light(true);
  head_test::journal_clear();
  const auto t0 = std::chrono::steady_clock::now();
  brave::f_do_vision_check();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2 * 150));
  // The light was never switched, so no light wait was due.
  EXPECT_EQ(light_writes(), std::vector<int>{});
  EXPECT_TRUE(camera->IsLightOn());
}

TEST_F(brave_footprint, AFlashingLightIsSwitchedOnWithItsWaitForEveryShot) {
  const auto camera = ka_fixed_camera();
  ASSERT_TRUE(camera);
  camera->Light(false);
  machine_conf.automatic_lighting = "flash";
  head_test::journal_clear();
  const auto t0 = std::chrono::steady_clock::now();
  brave::f_do_vision_check();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2 * 400));
  EXPECT_EQ(light_writes(), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_FALSE(camera->IsLightOn());
}

TEST(brave_footprint_without_camera, AMachineWithoutAFixedCameraFilesAnEmptyEntry) {
  brave_test::brave_machine machine("tq02", machine_test::card::fake, 110);
  ASSERT_FALSE(ka_fixed_camera());
  motion_set_machine_safe(true);
  footprint_jobs.clear();
  load(nozzle(0));
  brave::f_do_vision_check();
  ASSERT_EQ(footprint_jobs.size(), 1u);
  EXPECT_FALSE(footprint_jobs[0]);
  footprint_jobs.clear();
  nozzle(0)->Unload();
  motion_set_machine_safe(false);
}
