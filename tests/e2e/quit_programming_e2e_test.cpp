// The quit in the steady state of production, through the real program on the launcher's
// stand-ins: every socket of every site holds a chip the device application is programming, for
// minutes, and the engine waits for a device to be done. SIGTERM then halts the machine properly
// within the quit's bound, and the restarted program finds its records whole: the running state
// the run's end wrote and a row for every chip placed. On both card paths.
#include <gtest/gtest.h>

#include <signal.h>

#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <json/value.h>

#include "core/json_utils.h"
#include "launched_program.h"
#include "peer_device.h"
#include "support/api/api_clients.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

using e2e_test::env_map;

// tq05a: eight sites of four sockets (its S4 layout), all of them filled by a job of more chips.
const std::vector<std::string> kProgrammingSites = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};
constexpr int kSocketsInAll = 32;
constexpr int kMoreChipsThanSockets = 40;

struct programming_quit_case {
  std::string name;
  std::string card;  // "card": the card library stand-in; "fake": the motion layer's simulator
};

void PrintTo(const programming_quit_case& c, std::ostream* os) { *os << c.name; }

class quit_while_programming : public ::testing::TestWithParam<programming_quit_case> {
 protected:
  std::unique_ptr<child_process> start(const std::vector<std::string>& argv, const std::string& name) {
    // Not the fast stand-ins: under them a device programs at once, whatever its running time.
    env_map env = {{"KESTRANE_SIM_FAST", std::nullopt},
                   {"CMMSIM_MOVE_TIME_SCALE", "0.05"},
                   {"comizoa_mounted", GetParam().card}};
    if (GetParam().card == "fake") {
      // The simulator's vacuum answering as expected at every look.
      env["fake_nozzle_issucked_max"] = "-1";
      env["fake_nozzle_isnotsucked_max"] = "-1";
    }
    return std::make_unique<child_process>(argv, e2e_test::launcher_env(home_.root(), "tq05a", api_, env),
                                           home_.root() / name);
  }

  // The program through the launcher, built and homed.
  std::unique_ptr<child_process> start_program(const std::string& name) {
    auto launcher = start({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, name);
    EXPECT_TRUE(e2e_test::api_answers(api_, std::chrono::seconds(120))) << launcher->out() << launcher->err();
    return launcher;
  }

  // Every site's device application programs a run for ten minutes, far past the quit's bound.
  void program_for_minutes() const {
    const Json::Value ready = parse_json(file_text_of(home_.root() / "run" / "peers.out"));
    Json::Value slow(Json::objectValue);
    for (const auto& site : kProgrammingSites) slow["sites"][site]["running_ms"] = 600'000;
    peersim::device_configure(static_cast<uint16_t>(ready["peers"]["device"].asUInt()), slow);
  }

  // The chips the device application was asked to program, over the sites that were asked.
  std::pair<int, std::set<std::string>> chips_programming() const {
    const auto reply = api_test::http_request(e2e_test::peers_control_port(home_.root()), "GET", "/log");
    int chips = 0;
    std::set<std::string> sites;
    if (reply.status != 200) return {chips, sites};
    for (const auto& entry : parse_json(reply.body)) {
      const std::string target = entry["target"].asString();
      if (entry["peer"].asString() != "device") continue;
      for (const auto& site : kProgrammingSites) {
        const std::string run = "/device/" + site + "/run/";
        if (target.find(run) == std::string::npos) continue;
        sites.insert(site);
        const auto mask = target.find("mask=");
        if (mask != std::string::npos) chips += static_cast<int>(std::bitset<32>(std::stoul(target.substr(mask + 5))).count());
      }
    }
    return {chips, sites};
  }

  std::string diagnosis() {
    std::string text = "\nthe launcher said:\n" + (program_ ? program_->err() : std::string());
    if (job_) text += "\nfirst-job said:\n" + job_->out() + job_->err();
    return text + "\nthe program said last:\n" + log_.notable_tail();
  }

  fs::path records() const { return home_.root() / "data" / "kestrane-tq05a" / "sessions8.db"; }

  static constexpr const char* kJob = "quit-while-every-socket-programs";
  test_home home_{"tq05a"};
  e2e_test::log_watch log_{home_.root() / "tmp" / "kestrane-tq05a" / "logs"};
  const api_port api_ = free_api_port();
  std::unique_ptr<child_process> program_;
  std::unique_ptr<child_process> job_;
};

TEST_P(quit_while_programming, TheQuitWhileEverySocketProgramsHaltsTheMachineProperlyAndKeepsTheRecords) {
  program_ = start_program("launch");
  const pid_t pid = e2e_test::program_pid(*program_);
  ASSERT_GT(pid, 0) << diagnosis();
  ASSERT_TRUE(eventually([&] { return log_.has(" - Done probing.\n"); }, std::chrono::seconds(120),
                         e2e_test::kLookPeriod))
      << diagnosis();
  ASSERT_NO_FATAL_FAILURE(program_for_minutes());
  job_ = start({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", std::to_string(kMoreChipsThanSockets), "--api",
                "http://127.0.0.1:" + std::to_string(api_.port), "--name", kJob, "--settle", "0"},
               "first-job");

  // Every socket holds a chip its site programs, and the engine waits for a device to be done.
  const auto every_socket_busy = [&] {
    const auto [chips, sites] = chips_programming();
    return chips == kSocketsInAll && sites.size() == kProgrammingSites.size() &&
           log_.has(" - wait_if_all_devices_busy");
  };
  ASSERT_TRUE(eventually([&] { return every_socket_busy() || !job_->running(); }, std::chrono::seconds(240),
                         e2e_test::kLookPeriod));
  ASSERT_TRUE(every_socket_busy()) << json_compact(parse_json(
                                          api_test::http_request(e2e_test::peers_control_port(home_.root()), "GET", "/log")
                                              .body))
                                   << diagnosis();

  ::kill(pid, SIGTERM);
  const std::optional<int> code = program_->wait_exit(std::chrono::seconds(120));
  const std::string said = program_->err();
  EXPECT_EQ(code, std::optional<int>(0)) << diagnosis();
  EXPECT_NE(said.find("Machine halted properly"), std::string::npos) << said;
  EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
  job_->signal(SIGTERM);
  job_->wait_exit();

  // The program again on the same records.
  auto again = start_program("launch-again");
  const pid_t again_pid = e2e_test::program_pid(*again);
  ASSERT_GT(again_pid, 0) << again->out() << again->err();
  EXPECT_EQ(sqlite_rows(records(), "PRAGMA integrity_check;"), (sqlite_rows_t{{"ok"}}));
  // The run's end wrote the running state: the run word it ended on, the quit's stop.
  EXPECT_EQ(sqlite_rows(records(), "SELECT value FROM running WHERE name = 'LAST_BNW_SIGN';"),
            (sqlite_rows_t{{"1"}}));
  const auto sessions = sqlite_rows(records(), std::string("SELECT s.rowid FROM session9 s JOIN job9 j ON s.jid = "
                                                           "j.rowid WHERE j.name = '") +
                                                   kJob + "';");
  ASSERT_EQ(sessions.size(), 1u);
  // A row for every chip placed, each in its socket.
  const auto parcels = sqlite_rows(records(), "SELECT socket FROM parcel WHERE sid = " + sessions[0][0] + ";");
  EXPECT_EQ(parcels.size(), static_cast<std::size_t>(kSocketsInAll));
  std::set<std::string> sockets;
  for (const auto& p : parcels) sockets.insert(p[0]);
  EXPECT_EQ(sockets.size(), static_cast<std::size_t>(kSocketsInAll));
  EXPECT_EQ(sockets.count(""), 0u);
  ::kill(again_pid, SIGTERM);
  EXPECT_EQ(again->wait_exit(std::chrono::seconds(120)), 0) << again->err();
}

INSTANTIATE_TEST_SUITE_P(card_paths, quit_while_programming,
                         ::testing::Values(programming_quit_case{"on_the_card_library", "card"},
                                           programming_quit_case{"on_the_simulator", "fake"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
