// The program under the launcher on the motion layer's own simulator ("fake"), which no stand-in
// follows: the launcher starts the stand-ins without a world, so a job passes as on an ideal
// machine. Which card it is the launcher reads as the program does: the environment's word, else
// the configuration file's.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <json/value.h>

#include "core/json_utils.h"
#include "launched_program.h"
#include "support/api/api_clients.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

using e2e_test::env_map;

// The vacuum of the motion layer's simulator answering as expected at every look.
const env_map kSimulatedCard = {{"comizoa_mounted", "fake"},
                                {"fake_nozzle_issucked_max", "-1"},
                                {"fake_nozzle_isnotsucked_max", "-1"}};

// The program's folder in `home`, with its configuration file holding `line` where one is given.
fs::path program_folder(const test_home& home, const std::optional<std::string>& line) {
  const fs::path work = home.root() / "data" / "kestrane-tq05a";
  fs::create_directories(work);
  if (line) std::ofstream((work / "machine05a.yaml").string()) << "logger_severity: 3\n" << *line << "\n";
  return work;
}

// The launcher running `shell` in the program's stead, in `home` with `extra` in its
// environment; its output under the name "launch-<n>".
std::unique_ptr<child_process> launch_shell(const test_home& home, const env_map& extra, const std::string& shell, int n) {
  return std::make_unique<child_process>(
      std::vector<std::string>{KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR, "/bin/sh", "-c", shell},
      e2e_test::launcher_env(home.root(), "tq05a", free_api_port(), extra), home.root() / ("launch-" + std::to_string(n)));
}

// The launcher with tq05a on the simulator, its program's log watched.
class launched_on_the_simulator : public ::testing::Test {
 protected:
  launched_on_the_simulator() : log(home.root() / "tmp" / "kestrane-tq05a" / "logs") {}

  // Starts it and waits for its API (a fatal failure where it does not answer).
  void start() {
    launcher = std::make_unique<child_process>(
        std::vector<std::string>{KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR},
        e2e_test::launcher_env(home.root(), "tq05a", api, kSimulatedCard), home.root() / "launch");
    pid = e2e_test::program_pid(*launcher);
    ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
    ASSERT_TRUE(e2e_test::api_answers(api, std::chrono::seconds(120))) << launcher->err();
  }

  test_home home{"tq05a"};
  const api_port api = free_api_port();
  e2e_test::log_watch log;
  std::unique_ptr<child_process> launcher;
  pid_t pid = 0;
};

TEST_F(launched_on_the_simulator, AJobPassesAsOnAnIdealMachine) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return log.has(" - Done probing.\n"); }, std::chrono::seconds(120)))
      << launcher->err();

  child_process job({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", "4", "--api",
                     "http://127.0.0.1:" + std::to_string(api.port), "--settle", "0"},
                    {}, home.root() / "first-job");
  EXPECT_EQ(job.wait_exit(std::chrono::seconds(300)), 0) << job.out() << job.err() << log.notable_tail();
  EXPECT_NE(job.out().find("4/4 chips, 4 passed, 0 failed, "), std::string::npos) << job.out();
  EXPECT_NE(job.out().find(": 4 passed, 0 failed of 4 chips, session "), std::string::npos) << job.out();
  EXPECT_NE(job.out().find(": Job done.\n"), std::string::npos) << job.out();

  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err();
}

// The card the stand-ins get a world for, as the program takes the key: the environment's first
// word where the variable is set, else the value in the program's own configuration file, else
// the card.
TEST(launch_on_the_simulator, TakesTheCardAsTheProgramDoes) {
  const struct {
    const char* label;
    std::optional<std::string> env;
    std::optional<std::string> file_line;
    bool world;
    // A kept copy beside the program's own file, whose name sorts before it.
    std::optional<std::string> kept_line = std::nullopt;
  } cases[] = {
      {"nothing said", std::nullopt, std::nullopt, true},
      {"environment", "fake", std::nullopt, false},
      {"environment, first word", "fake card", std::nullopt, false},
      {"configuration file", std::nullopt, "comizoa_mounted : \"fake\"  # the motion layer's own", false},
      {"environment over the file", "card", "comizoa_mounted: fake", true},
      {"the program's own file, not a kept copy", std::nullopt, "comizoa_mounted: fake", false, "comizoa_mounted: card"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_home home("tq05a");
    const fs::path work = program_folder(home, c.file_line);
    if (c.kept_line) std::ofstream((work / "machine05a-old.yaml").string()) << *c.kept_line << "\n";
    const auto launch = launch_shell(home, {{"comizoa_mounted", c.env}}, "echo \"world: ${KESTRANE_WORLD:-none}\"", ++n);
    ASSERT_EQ(launch->wait_exit(), 0) << launch->out() << launch->err();
    const std::string world = (home.root() / "run" / "world").string();
    EXPECT_NE(launch->out().find("world: " + (c.world ? world : std::string("none")) + "\n"), std::string::npos)
        << launch->out();
  }
}

// The program keeps a connection to the reel-out check's station whether the check is enabled or
// not: under the launcher the station's stand-in takes it, so the log never fills with the refused
// connection the worker would otherwise retry every 2 s.
TEST_F(launched_on_the_simulator, TheReelOutCheckReachesItsStation) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The station saw the program connect, and the machine has come up and homed meanwhile.
  const auto station_connected = [&] {
    const auto reply = api_test::http_request(e2e_test::peers_control_port(home.root()), "GET", "/log");
    if (reply.status != 200) return false;
    for (const auto& entry : parse_json(reply.body))
      if (entry["peer"].asString() == "reelout" && entry["method"].asString() == "CONNECT") return true;
    return false;
  };
  EXPECT_TRUE(eventually(station_connected, std::chrono::seconds(60), e2e_test::kLookPeriod))
      << log.notable_tail();
  ASSERT_TRUE(eventually([&] { return log.has(" - Done probing.\n"); }, std::chrono::seconds(120)))
      << launcher->err();

  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err();
  const std::string text = log.text();
  EXPECT_NE(text.find("Goodbye from Kestrane(r)-TQ!"), std::string::npos) << log.notable_tail();
  EXPECT_EQ(text.find("Connection refused"), std::string::npos) << log.notable_tail();
}

// The station the program is pointed at: the stand-in's unless the operator named one, in the
// environment or in the program's configuration file, which the launcher then leaves as it is.
TEST(launch_on_the_simulator, PointsTheReelOutCheckAtTheStandInUnlessNamed) {
  const struct {
    const char* label;
    std::optional<std::string> env;
    std::optional<std::string> file_line;
    // What the program's environment holds; empty for the stand-in's address.
    std::string seen;
  } cases[] = {
      {"nothing said", std::nullopt, std::nullopt, ""},
      {"environment", "http://127.0.0.1:9898", std::nullopt, "http://127.0.0.1:9898"},
      {"configuration file", std::nullopt, "reelout_check_uri: \"http://10.0.0.7:9898\"", "unset"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_home home("tq05a");
    program_folder(home, c.file_line);
    const auto launch =
        launch_shell(home, {{"reelout_check_uri", c.env}}, "echo \"station: ${reelout_check_uri:-unset}\"", ++n);
    ASSERT_EQ(launch->wait_exit(), 0) << launch->out() << launch->err();
    std::string seen = c.seen;
    if (seen.empty()) {
      const Json::Value ready = parse_json(file_text_of(home.root() / "run" / "peers.out"));
      ASSERT_TRUE(ready["peers"]["reelout"].isUInt()) << ready;
      seen = "http://127.0.0.1:" + std::to_string(ready["peers"]["reelout"].asUInt());
    }
    EXPECT_NE(launch->out().find("station: " + seen + "\n"), std::string::npos) << launch->out();
  }
}

// The program's runtime folder: where none is named, a private one in the temporary folder
// (mode 0700, as Qt requires), removed when the program has ended; a named one is left alone.
TEST(launch_on_the_simulator, GivesTheProgramAPrivateRuntimeFolderWhereNoneIsNamed) {
  const struct {
    const char* label;
    std::optional<std::string> named;
  } cases[] = {{"none named", std::nullopt}, {"named empty", ""}, {"named", "kept"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_home home("tq05a");
    std::optional<std::string> named = c.named;
    if (named && !named->empty()) {
      named = (home.root() / *named).string();
      fs::create_directories(*named);
    }
    const auto launch = launch_shell(home, {{"XDG_RUNTIME_DIR", named}},
                                     "echo \"runtime: $XDG_RUNTIME_DIR $(stat -c %a \"$XDG_RUNTIME_DIR\")\"", ++n);
    ASSERT_EQ(launch->wait_exit(), 0) << launch->out() << launch->err();
    std::smatch m;
    const std::string out = launch->out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("runtime: (\\S+) ([0-7]+)\n"))) << out << launch->err();
    const fs::path runtime = m[1].str();
    if (named && !named->empty()) {
      EXPECT_EQ(runtime, fs::path(*named));
      EXPECT_TRUE(fs::is_directory(runtime)) << "a named folder is the caller's";
    } else {
      EXPECT_EQ(runtime.parent_path(), home.root() / "tmp");
      EXPECT_EQ(m[2].str(), "700");
      EXPECT_FALSE(fs::exists(runtime)) << "removed after the program";
    }
  }
}

}  // namespace
