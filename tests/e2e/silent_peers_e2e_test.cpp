// Peers that go silent while the program runs, switched from outside by the stand-ins' fault
// files (sim/faults/fault_switch.h), through the launcher and the API as a host meets them. A
// job whose fixed camera stops answering fails with the camera's reason and ends; with every
// camera silent, the quit (SIGTERM) still ends within its bound. On a model of each camera
// family: HV (tq02) and GX (tq05a). And a quit in the middle of a job with every peer that can
// go silent silent at once: the PLC's line, both cameras, the matching service and the device
// application, on both PLC kinds and both card paths.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <json/value.h>

#include "core/json_utils.h"
#include "launched_program.h"
#include "support/api/api_clients.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_rows.h"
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

struct quit_case {
  std::string name;
  std::string model;
  std::string card;  // "card": the card library stand-in; "fake": the motion layer's simulator
};

void PrintTo(const quit_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const family_case& c, std::ostream* os) { *os << c.model; }

class quit_with_silent_peers : public ::testing::TestWithParam<quit_case> {
 protected:
  const std::string model = GetParam().model;

  std::unique_ptr<child_process> start(const std::vector<std::string>& argv, const std::string& name) {
    env_map env = {{"KESTRANE_SIM_FAST", "1"},
                   {"CMMSIM_MOVE_TIME_SCALE", "0.05"},
                   {"comizoa_mounted", GetParam().card},
                   {"KESTRANE_SIM_FAULTS", faults_.string()}};
    if (GetParam().card == "fake") {
      // The simulator's vacuum answering as expected at every look.
      env["fake_nozzle_issucked_max"] = "-1";
      env["fake_nozzle_isnotsucked_max"] = "-1";
    }
    return std::make_unique<child_process>(argv, e2e_test::launcher_env(home_.root(), model, api_, env),
                                           home_.root() / name);
  }
  Json::Value peer_log() const {
    const auto reply =
        api_test::http_request(e2e_test::peers_control_port(home_.root()), "GET", "/log");
    return reply.status == 200 ? parse_json(reply.body) : Json::Value();
  }
  // Every site's device application gives a run's results only after a long while: a device
  // that has run waits on that request until the quit.
  void results_never_come() const {
    Json::Value script;
    for (const char* site : {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"}) {
      Json::Value& answer = script["peers"]["device"]["routes"][std::string(site) + "/opinfo"]["default"];
      answer["body"] = R"({"S1": 0, "S2": 0, "S3": 0, "S4": 0})";
      answer["delay_ms"] = 600'000;
    }
    ASSERT_EQ(api_test::http_request(e2e_test::peers_control_port(home_.root()), "POST", "/script",
                                     json_compact(script))
                  .status,
              200);
  }
  // Whether a device waits on its run's results now.
  bool results_awaited() const {
    for (const auto& entry : peer_log())
      if (entry["peer"].asString() == "device" && entry["target"].asString().find("/opinfo/") != std::string::npos &&
          entry["done_us"].asInt64() == -1)
        return true;
    return false;
  }
  fs::path work() const { return home_.root() / "data" / ("kestrane-" + model); }

  test_home home_{GetParam().model};
  const fs::path faults_ = [this] {
    fs::create_directories(home_.root() / "faults");
    return home_.root() / "faults";
  }();
  e2e_test::log_watch log_{home_.root() / "tmp" / ("kestrane-" + model) / "logs"};
  const api_port api_ = free_api_port();
};

TEST_P(quit_with_silent_peers, AQuitWhileEveryPeerIsSilentEndsWithinItsBoundAndKeepsTheRecords) {
  constexpr const char* kJob = "quit-among-silent-peers";
  auto launcher = start({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, "launch");
  const pid_t pid = e2e_test::program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(e2e_test::api_answers(api_, std::chrono::seconds(120))) << launcher->err();
  ASSERT_TRUE(eventually([&] { return log_.has(" - Done probing.\n"); }, std::chrono::seconds(120),
                         e2e_test::kLookPeriod))
      << launcher->err();
  ASSERT_NO_FATAL_FAILURE(results_never_come());
  auto job = start({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", "8", "--api",
                    "http://127.0.0.1:" + std::to_string(api_.port), "--name", kJob, "--settle", "0"},
                   "first-job");
  // The job is under way: a device has run and waits on its results.
  ASSERT_TRUE(eventually([&] { return results_awaited() || !job->running(); }, std::chrono::seconds(240)));
  ASSERT_TRUE(results_awaited()) << job->out() << job->err() << log_.notable_tail();

  // Everything that can go silent does, at once; the line to the PLC stops draining.
  for (const char* name : {"device-silent", "vision-silent", "camera-silent", "plc-deaf", "plc-silent"})
    std::ofstream((faults_ / name).string()).put('\n');
  const std::string peers_said = json_compact(peer_log());

  ::kill(pid, SIGTERM);
  const std::optional<int> code = launcher->wait_exit(std::chrono::seconds(120));
  const std::string said = launcher->err();
  EXPECT_EQ(code, std::optional<int>(0)) << said << log_.notable_tail();
  EXPECT_NE(said.find("Machine halted properly"), std::string::npos) << said;
  EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
  // The device the application kept from answering is named with the application, and its
  // request abandoned.
  EXPECT_TRUE(log_.has("are abandoned") || log_.has("had not answered when its device closed"))
      << log_.notable_tail() << peers_said;
  job->signal(SIGTERM);
  job->wait_exit();

  // The peers answer again; the program starts on the same records and finds the job's.
  for (const auto& entry : fs::directory_iterator(faults_)) fs::remove(entry.path());
  auto again = start({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, "launch-again");
  const pid_t again_pid = e2e_test::program_pid(*again);
  ASSERT_GT(again_pid, 0) << again->out() << again->err();
  ASSERT_TRUE(e2e_test::api_answers(api_, std::chrono::seconds(120))) << again->err();
  const fs::path records = work() / "sessions8.db";
  EXPECT_EQ(sqlite_rows(records, "PRAGMA integrity_check;"), (sqlite_rows_t{{"ok"}}));
  const auto sessions = sqlite_rows(records, std::string("SELECT s.rowid FROM session9 s JOIN job9 j ON s.jid = "
                                                         "j.rowid WHERE j.name = '") +
                                                 kJob + "';");
  ASSERT_EQ(sessions.size(), 1u);
  const auto parcels = sqlite_rows(records, "SELECT code FROM parcel WHERE sid = " + sessions[0][0] + ";");
  EXPECT_FALSE(parcels.empty());
  ::kill(again_pid, SIGTERM);
  EXPECT_EQ(again->wait_exit(std::chrono::seconds(120)), 0) << again->err();
}

INSTANTIATE_TEST_SUITE_P(plc_and_card, quit_with_silent_peers,
                         ::testing::Values(quit_case{"text_plc_on_the_card", "tq05a", "card"},
                                           quit_case{"text_plc_on_the_simulator", "tq05a", "fake"},
                                           quit_case{"relay_plc_on_the_card", "tq03", "card"}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(camera_families, silent_peers,
                         ::testing::Values(family_case{"tq02", "Failed to capture image: the camera does not answer."},
                                           family_case{"tq05a", "Grab timed out"}),
                         [](const auto& info) { return info.param.model; });

}  // namespace
