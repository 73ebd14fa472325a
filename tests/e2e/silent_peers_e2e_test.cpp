// Peers that go silent while the program runs, switched from outside by the stand-ins' fault
// files (sim/faults/fault_switch.h), through the launcher and the API as a host meets them. A
// job whose fixed camera stops answering fails with the camera's reason and ends; with every
// camera silent, the quit (SIGTERM) still ends within its bound. On a model of each camera
// family: HV (tq02) and GX (tq05a).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <json/value.h>

#include "core/json_utils.h"
#include "launched_program.h"
#include "support/api/api_clients.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

using e2e_test::env_map;

// The serial numbers of the launcher's two cameras (sim/camera/run-*.json): the carried
// camera's is the one the default configuration writes, the other is the fixed camera.
constexpr const char* kFixedCameraSn = "ED0123456790";

struct family_case {
  std::string model;
  std::string reason;  // what the camera's driver says of a grab that gets no answer
};

class silent_peers : public ::testing::TestWithParam<family_case> {
 protected:
  const std::string model = GetParam().model;

  // Makes or removes a fault file, which the stand-ins look at in their next exchange.
  void fault(const std::string& name, bool on) {
    const fs::path file = faults_ / name;
    if (on)
      std::ofstream(file.string()).put('\n');
    else
      fs::remove(file);
    ASSERT_EQ(fs::exists(file), on) << file;
  }

  std::unique_ptr<child_process> start(const std::vector<std::string>& argv, const std::string& name) {
    // The fast stand-ins: what is tested does not depend on how long a move takes.
    const env_map env = {{"KESTRANE_SIM_FAST", "1"},
                         {"CMMSIM_MOVE_TIME_SCALE", std::nullopt},
                         {"logger_severity", "1"},
                         {"KESTRANE_SIM_FAULTS", faults_.string()}};
    return std::make_unique<child_process>(argv, e2e_test::launcher_env(home_.root(), model, api_, env),
                                           home_.root() / name);
  }

  test_home home_{GetParam().model};
  const fs::path faults_ = [this] {
    fs::create_directories(home_.root() / "faults");
    return home_.root() / "faults";
  }();
  e2e_test::log_watch log_{home_.root() / "tmp" / ("kestrane-" + model) / "logs"};
  const api_port api_ = free_api_port();
};

TEST_P(silent_peers, ASilentCameraFailsTheJobWithItsReasonAndTheQuitEndsWhateverTheCamerasDo) {
  auto launcher = start({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, "launch");
  const pid_t pid = e2e_test::program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(e2e_test::api_answers(api_, std::chrono::seconds(120))) << launcher->err();
  ASSERT_TRUE(eventually([&] { return log_.has(" - Done probing.\n"); }, std::chrono::seconds(120),
                         e2e_test::kLookPeriod))
      << launcher->err();

  // The fixed camera, which looks at each chip on its nozzle, stops answering before the job.
  fault(std::string("camera-") + kFixedCameraSn + "-silent", true);
  auto job = start({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", "2", "--api",
                    "http://127.0.0.1:" + std::to_string(api_.port), "--settle", "0", "--timeout", "240"},
                   "first-job");
  EXPECT_EQ(job->wait_exit(std::chrono::seconds(300)), 1) << job->out() << job->err() << log_.notable_tail();
  EXPECT_NE(job->out().find(" 0 passed, "), std::string::npos) << job->out();
  EXPECT_NE(job->err().find("first-job: the run ended with an error"), std::string::npos) << job->err();
  EXPECT_NE(job->err().find(GetParam().reason), std::string::npos) << job->err();
  // The machine is free again, and says why the run ended.
  const auto last = api_test::http_request(api_.port, "GET", "/api/v3/json/query/machine_last_error");
  ASSERT_EQ(last.status, 200);
  EXPECT_NE(last.body.find(GetParam().reason), std::string::npos) << last.body;

  // Every camera silent, the live view grabbing: the quit ends all the same.
  fault("camera-silent", true);
  const auto lit =
      api_test::post_form(api_.port, "/api/v3/json/action/vision_use_scenario", {{"scenario", "socket_cell"}});
  EXPECT_EQ(lit.status, 200) << lit.body;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err() << log_.notable_tail();
  EXPECT_EQ(launcher->err().find("Sanitizer"), std::string::npos) << launcher->err();
}

INSTANTIATE_TEST_SUITE_P(camera_families, silent_peers,
                         ::testing::Values(family_case{"tq02", "Failed to capture image: the camera does not answer."},
                                           family_case{"tq05a", "Grab timed out"}),
                         [](const auto& info) { return info.param.model; });

}  // namespace
