// A new user's first job, on every model of the catalogue: the program started through the
// launcher against the stand-ins it starts, with the built-in settings, probes home, and
// tools/first-job --calibrate (the calls the README shows) calibrates, corrects the heights and
// runs a small job over HTTP to "Job done.". Each delta the calibration and the height
// correction found is the error of its place in the world the stand-ins share; the combined
// run then finishes too. The job's counts, its session and its parcel rows are then read back as
// a host reads them; on the default model a second job whose devices fail ends the tool with the
// program's error.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>
#include <json/value.h>

#include "core/json_utils.h"
#include "core/machine_models.h"
#include "launched_program.h"
#include "support/api/api_clients.h"
#include "support/free_port.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "world.h"

namespace fs = boost::filesystem;

namespace {

// A small job: every model programs this many chips.
constexpr int kJobChips = 2;

using e2e_test::env_map;

// Every model an executable's name selects.
std::vector<std::string> designators() {
  std::vector<std::string> out;
  for (const model_row& row : model_rows())
    if (*row.designator) out.emplace_back(row.designator);
  return out;
}

// Whether an executable named "tqany" takes this model when TQANY does not say.
bool any_default(const std::string& designator) {
  for (const model_row& row : model_rows())
    if (designator == row.designator) return row.any_default;
  return false;
}

// Each delta of a service run's result (cali_info, ever_info) against the world's error of the
// place it was found at (the place whose truth is nearest its new position), on the axes the run
// measures: within 0.05 mm, or where the model's camera sees coarser, within what the centring
// leaves (it ends once the mark is within 2 image units of the centre). Returns how many deltas
// were checked.
int deltas_match_the_world(const Json::Value& result, const simworld::world& world, bool z, double mm_per_pixel) {
  const double bound = std::max(0.05, 2 * mm_per_pixel);
  int checked = 0;
  for (const auto& tag : result.getMemberNames()) {
    if (!result[tag].isObject()) continue;
    for (const auto& name : result[tag].getMemberNames()) {
      const Json::Value& e = result[tag][name];
      if (!e.isObject() || !e.isMember("delta")) continue;
      SCOPED_TRACE(tag + " " + name);
      double nx = 0, ny = 0, nz = 0, dx = 0, dy = 0, dz = 0;
      const auto place = std::sscanf(e["new_ord"].asCString(), "%lf %lf %lf", &nx, &ny, &nz) == 3 &&
                                 std::sscanf(e["delta"].asCString(), "%lf %lf %lf", &dx, &dy, &dz) == 3
                             ? world.nearest(nx, ny, 0.5)
                             : std::nullopt;
      if (!place) {
        ADD_FAILURE() << "no place of the world where " << e << " was found";
        continue;
      }
      if (z) {
        EXPECT_NEAR(dz, place->truth[2] - place->taught[2], 0.05) << place->name;
      } else {
        EXPECT_NEAR(dx, place->truth[0] - place->taught[0], bound) << place->name;
        EXPECT_NEAR(dy, place->truth[1] - place->taught[1], bound) << place->name;
      }
      ++checked;
    }
  }
  return checked;
}

// The payload of a query, or null when the reply is not the usual envelope.
Json::Value api_payload(uint16_t port, const std::string& name) {
  const auto reply = api_test::http_request(port, "GET", "/api/v3/json/query/" + name);
  EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
  return reply.status == 200 ? parse_json(reply.body)["payload"] : Json::Value();
}

// How fast the launcher's stand-ins run for a model. The model a new user meets first runs them
// in time (the card's moves twenty times shorter: the same moves, less waiting), so that the
// program's waits for inputs that follow its outputs late are gone through end to end once; the
// others run them fast (moves, wiring and programming at once): what they check, the
// calibration's deltas and the records, does not depend on how long a move takes.
env_map stand_in_speed(const std::string& model) {
  if (any_default(model)) return {{"KESTRANE_SIM_FAST", std::nullopt}, {"CMMSIM_MOVE_TIME_SCALE", "0.05"}};
  return {{"KESTRANE_SIM_FAST", "1"}, {"CMMSIM_MOVE_TIME_SCALE", std::nullopt}};
}

class first_job : public ::testing::TestWithParam<std::string> {
 protected:
  const std::string model = GetParam();

  std::string program_log() { return log_.text(); }

  // The launcher's environment with the program's debug records and the stand-ins' speed for the
  // model, and `extra`.
  env_map launch_env(const env_map& extra = {}) {
    env_map env = stand_in_speed(model);
    env["logger_severity"] = "1";
    for (const auto& [name, value] : extra) env[name] = value;
    return e2e_test::launcher_env(home_.root(), model, api_, env);
  }

  std::unique_ptr<child_process> start(const std::vector<std::string>& argv, const std::string& name) {
    return std::make_unique<child_process>(argv, launch_env(), home_.root() / name);
  }

  test_home home_{GetParam()};
  e2e_test::log_watch log_{home_.root() / "tmp" / ("kestrane-" + model) / "logs"};
  // The program's API on a port of its own.
  const api_port api_ = free_api_port();
  const uint16_t port_ = api_.port;
};

TEST_P(first_job, RunsToJobDoneOnTheLaunchersStandIns) {
  auto launcher = start({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, "launch");
  const pid_t pid = e2e_test::program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(e2e_test::api_answers(api_, std::chrono::seconds(120))) << launcher->err();
  // The model's first impression: it initialises and probes home on its own.
  ASSERT_TRUE(eventually([&] { return log_.has(" - Done probing.\n"); }, std::chrono::seconds(120),
                         e2e_test::kLookPeriod))
      << launcher->err();

  const std::string job_name = "first-" + model;
  // The probe has ended: the tool need not wait for the machine to settle.
  auto job = start({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", std::to_string(kJobChips), "--api",
                    "http://127.0.0.1:" + std::to_string(port_), "--name", job_name, "--settle", "0", "--calibrate"},
                   "first-job");
  EXPECT_EQ(job->wait_exit(std::chrono::seconds(300)), 0) << job->out() << job->err() << launcher->err();
  const std::string out = job->out();
  const std::string all = std::to_string(kJobChips) + "/" + std::to_string(kJobChips) + " chips, " +
                          std::to_string(kJobChips) + " passed, 0 failed, ";
  EXPECT_NE(out.find(all), std::string::npos) << out;
  EXPECT_NE(out.find(" of " + std::to_string(kJobChips) + " chips, session "), std::string::npos) << out;
  EXPECT_NE(out.find(": Job done.\n"), std::string::npos) << out;
  EXPECT_EQ(job->err(), "");

  // The job as the host reads it: its name, its quantity reached, no fails.
  const auto conf = api_test::http_request(port_, "GET", "/api/v3/json/other/job/conf");
  ASSERT_EQ(conf.status, 200);
  const Json::Value record = parse_json(conf.body);
  EXPECT_EQ(record["name"].asString(), job_name);
  EXPECT_EQ(record["pass"].asInt(), kJobChips);
  EXPECT_EQ(record["fail"].asInt(), 0);
  EXPECT_EQ(api_payload(port_, "machine_last_error")["last_error"]["info"].asString(), "Job done.");

  // What the calibration and the height correction found, printed and against the world: the
  // taught places were off by the world's errors (the default's: not zero).
  {
    const simworld::world world((home_.root() / "run" / "world").string());
    double scale = 0;
    for (const model_row& row : model_rows())
      if (model == row.designator) scale = std::atof(row.template_scale);
    const Json::Value cali = api_payload(port_, "cali_info");
    EXPECT_FALSE(cali.isMember("error")) << cali;
    EXPECT_GT(deltas_match_the_world(cali, world, false, scale), 0) << cali;
    const Json::Value ever = api_payload(port_, "ever_info");
    EXPECT_FALSE(ever.isMember("error")) << ever;
    EXPECT_GT(deltas_match_the_world(ever, world, true, scale), 0) << ever;
    EXPECT_NE(out.find("calibrated A1 "), std::string::npos) << out;
    EXPECT_NE(out.find("height "), std::string::npos) << out;
    bool some_error = false;
    for (const auto& p : world.places())
      some_error = some_error || p.truth[0] != p.taught[0] || p.truth[1] != p.taught[1];
    EXPECT_TRUE(some_error);
  }
  // The combined run over the calibrated machine finishes as well.
  {
    const auto started = api_test::post_form(port_, "/api/v3/json/action/smith_start", {});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_TRUE(parse_json(started.body)["payload"].asBool()) << started.body;
    EXPECT_TRUE(eventually([&] { return api_payload(port_, "bnw_busyp") == Json::Value(false); },
                           std::chrono::seconds(300), e2e_test::kLookPeriod));
    const Json::Value smith = api_payload(port_, "smith_info");
    EXPECT_FALSE(smith.isMember("error")) << smith;
    EXPECT_TRUE(smith["xy"].isObject() && smith["z"].isObject()) << smith;
    EXPECT_EQ(api_payload(port_, "machine_last_error")["last_error"]["info"].asString(), "Job done.");
  }

  // Its one session, with its job and the project the machine connect made.
  Json::Value session;
  for (const auto& s : api_payload(port_, "statistics_sessions"))
    if (s["jid"] == record["rowid"]) {
      EXPECT_TRUE(session.isNull()) << "a second session of the job";
      session = s;
    }
  ASSERT_TRUE(session.isObject()) << api_payload(port_, "statistics_sessions");
  EXPECT_EQ(session["pass"].asInt(), kJobChips);
  EXPECT_EQ(session["fail"].asInt(), 0);
  EXPECT_EQ(session["job"]["name"].asString(), job_name);
  EXPECT_EQ(session["project"]["name"].asString(), "SIM-0001");

  // A parcel row for each chip of the session: taken from a cell, programmed in a socket of the
  // model's layout, put into an output cell.
  const fs::path records = fs::path(api_payload(port_, "path_info")["path_work()"].asString()) / "sessions8.db";
  ASSERT_TRUE(fs::exists(records)) << records;
  const std::string layout = api_payload(port_, "io_label")["machine_io_model"].asString();
  const auto parcels = sqlite_rows(records, "SELECT code, source, dest_socket, sink FROM parcel WHERE sid = " +
                                                session["rowid"].asString());
  EXPECT_EQ(parcels.size(), static_cast<std::size_t>(kJobChips));
  for (const auto& p : parcels) {
    SCOPED_TRACE(p[1] + " " + p[2] + " " + p[3]);
    EXPECT_EQ(p[0], "0");
    EXPECT_FALSE(p[1].empty());
    EXPECT_NE(p[2].find("_" + layout + "_"), std::string::npos);
    EXPECT_FALSE(p[3].empty());
  }

  // On the model a new user meets first, a run that ends with an error: every site's device
  // reports its run as failed. The tool exits with 1 and the program's own text.
  if (any_default(model)) {
    Json::Value script;
    for (const auto& site : api_payload(port_, "machine_status")["usage"].getMemberNames())
      script["peers"]["device"]["routes"][site + "/status"]["default"] = parse_json(R"({"body": "{\"status\": 0}"})");
    ASSERT_EQ(api_test::http_request(e2e_test::peers_control_port(home_.root()), "POST", "/script",
                                     json_compact(script))
                  .status,
              200);
    auto failing = start({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", std::to_string(kJobChips), "--api",
                          "http://127.0.0.1:" + std::to_string(port_), "--settle", "0"},
                         "first-job-failing");
    EXPECT_EQ(failing->wait_exit(std::chrono::seconds(300)), 1) << failing->out() << failing->err();
    EXPECT_NE(failing->out().find(" 0 passed, 0 failed of "), std::string::npos) << failing->out();
    EXPECT_NE(failing->err().find("first-job: the run ended with an error (code 9): "), std::string::npos)
        << failing->err();
    EXPECT_NE(failing->err().find("it should be DONE, instead of BAD"), std::string::npos) << failing->err();
  }

  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err();
  EXPECT_EQ(launcher->err().find("Sanitizer"), std::string::npos) << launcher->err();
}

// A machine far out of true: with the world's errors up to 0.6 mm, a job of 8 chips on tq05a
// sets chips down where the sockets were taught, and exactly the sockets that lie more than
// 0.3 mm off (on X or Y) fail their chips, as contact errors in the records, until four in a
// row end the run; after
// tools/first-job --calibrate has calibrated and corrected the heights, the same job passes 8/8.
class far_out_of_true : public first_job {};

TEST_P(far_out_of_true, FailsContactsUntilCalibrated) {
  // On the fast stand-ins: where a chip is set down does not depend on how long the moves take.
  const env_map env = launch_env({{"KESTRANE_SIM_FAST", "1"}, {"CMMSIM_MOVE_TIME_SCALE", std::nullopt},
                                  {"KESTRANE_WORLD_ERROR", "0.6"}});
  auto launcher = std::make_unique<child_process>(
      std::vector<std::string>{KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, env, home_.root() / "launch");
  const pid_t pid = e2e_test::program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(e2e_test::api_answers(api_, std::chrono::seconds(120))) << launcher->err();
  ASSERT_TRUE(eventually([&] { return log_.has(" - Done probing.\n"); }, std::chrono::seconds(120),
                         e2e_test::kLookPeriod))
      << launcher->err();
  const std::vector<std::string> tool = {KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", "8", "--api",
                                         "http://127.0.0.1:" + std::to_string(port_), "--settle", "0"};
  auto job = start(tool, "first-job");
  EXPECT_EQ(job->wait_exit(std::chrono::seconds(300)), 1) << job->out() << job->err();

  // Which sockets the chips the job finished went to, and which failed: every failure a contact
  // error, exactly where the socket lies more than 0.3 mm off (a chip taken off its nozzle's
  // axis, from the tray's corner cell, is seen by the fixed camera and set down corrected).
  const fs::path records = fs::path(api_payload(port_, "path_info")["path_work()"].asString()) / "sessions8.db";
  const simworld::world world((home_.root() / "run" / "world").string());
  int failed = 0, predicted = 0;
  for (const auto& p : sqlite_rows(records, "SELECT code, dest_socket, source FROM parcel WHERE sink IS NOT NULL AND sink != ''")) {
    SCOPED_TRACE(p[1] + " from " + p[2]);
    EXPECT_TRUE(p[0] == "0" || p[0] == "2") << p[0];
    failed += p[0] != "0";
    std::optional<simworld::place> place;
    for (const auto& w : world.places())
      if (w.name == p[1]) place = w;
    ASSERT_TRUE(place);
    const bool off = std::fabs(place->truth[0] - place->taught[0]) > 0.3 ||
                     std::fabs(place->truth[1] - place->taught[1]) > 0.3;
    EXPECT_EQ(p[0] != "0", off) << p[0];
    ++predicted;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(predicted, 0);

  std::vector<std::string> calibrated = tool;
  calibrated.push_back("--calibrate");
  auto again = start(calibrated, "first-job-calibrated");
  EXPECT_EQ(again->wait_exit(std::chrono::seconds(300)), 0) << again->out() << again->err();
  EXPECT_NE(again->out().find("8/8 chips, 8 passed, 0 failed, "), std::string::npos) << again->out();

  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err();
}

INSTANTIATE_TEST_SUITE_P(default_model, far_out_of_true, ::testing::Values("tq05a"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(catalogue, first_job, ::testing::ValuesIn(designators()),
                         [](const auto& info) { return info.param; });

}  // namespace
