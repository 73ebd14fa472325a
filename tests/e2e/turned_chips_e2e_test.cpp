// Chips that lie turned in their cells (up to 8 degrees either way in the stand-ins' world), on
// tq05a through the launcher and tools/first-job: with the footprint check over the fixed camera
// (the default), the nozzle squares each chip before setting it down, so a job of 8 passes 8/8
// and every socket's last chip lies within 0.5 degrees of square. A fresh start of the same
// world with automatic_vision set to 0 through the option API sets the chips down as they lay:
// the sockets whose chip lies more than 2 degrees off fail it for contact. Chips that lie up to
// 45 degrees turned and 0.5 mm off centre in their cells, on a calibrated machine, are set down
// within 0.1 mm of their sockets: the head makes up for the offset as the nozzle's turn carries
// it. Fast stand-ins: the tests prove where chips go and how they are turned, not how long it
// takes.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <json/value.h>

#include "core/json_utils.h"
#include "launched_program.h"
#include "support/api/api_clients.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "world.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kTurnedModel = "tq05a";
constexpr int kTurnedJobChips = 8;

// The sockets the world knows, each with the last chip set down on it.
struct socket_seat {
  std::string name;
  simworld::seat chip;
};

std::vector<socket_seat> seated_sockets(const simworld::world& world) {
  std::vector<socket_seat> out;
  for (const auto& p : world.places())
    if (simworld::is_socket(p.name))
      if (const auto last = world.last_seated(p.name)) out.push_back({p.name, last->chip});
  return out;
}

class turned_chips : public ::testing::Test {
 protected:
  // One start of the program through the launcher in a home of its own, the world drawn by `world`
  // (the variables and their values); `vision` false sets automatic_vision to 0 before the job,
  // `calibrate` has tools/first-job calibrate the machine first.
  struct start_result {
    int job_exit = -1;
    std::string job_out, job_err;
    fs::path world;
    std::vector<std::vector<std::string>> parcels;  // code, socket of each chip judged
    std::vector<socket_seat> seats;                 // each socket's last chip
  };

  start_result run_job(const std::string& name, bool vision, const e2e_test::env_map& world, bool calibrate = false) {
    test_home home(kTurnedModel);
    e2e_test::log_watch log(home.root() / "tmp" / ("kestrane-" + std::string(kTurnedModel)) / "logs");
    const api_port api = free_api_port();
    // The world is drawn from the same seed at every start: the same places, the same turns.
    e2e_test::env_map extra = world;
    extra["KESTRANE_SIM_FAST"] = "1";
    const e2e_test::env_map env = e2e_test::launcher_env(home.root(), kTurnedModel, api, extra);
    child_process launcher({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, env, home.root() / "launch");
    start_result r;
    const pid_t pid = e2e_test::program_pid(launcher);
    EXPECT_GT(pid, 0) << launcher.out() << launcher.err();
    if (pid <= 0) return r;
    EXPECT_TRUE(e2e_test::api_answers(api, std::chrono::seconds(120))) << launcher.err();
    // The probing home starts a moment after the machine is built: a job started before it
    // would find the machine not yet safe.
    EXPECT_TRUE(eventually([&] { return log.has(" - Done probing.\n"); }, std::chrono::seconds(120),
                           e2e_test::kLookPeriod))
        << launcher.err();
    if (!vision) {
      // As a host sets it, once the machine is built and its settings store open.
      api_test::http_reply set;
      EXPECT_TRUE(eventually([&] {
        set = api_test::post_form(api.port, "/api/v3/json/option/automatic_vision", {{"value", "0"}});
        return set.status == 200;
      }, std::chrono::seconds(120))) << set.body;
      const auto read = api_test::http_request(api.port, "GET", "/api/v3/json/option/automatic_vision");
      EXPECT_EQ(parse_json(read.body)["value"].asString(), "0") << read.body;
    }
    std::vector<std::string> argv = {KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", std::to_string(kTurnedJobChips),
                                     "--api", "http://127.0.0.1:" + std::to_string(api.port), "--name", name,
                                     "--settle", "0"};
    if (calibrate) argv.emplace_back("--calibrate");
    child_process job(argv, env, home.root() / "first-job");
    r.job_exit = job.wait_exit(std::chrono::seconds(300)).value_or(-1);
    r.job_out = job.out();
    r.job_err = job.err();
    // What the program said last, for a job that did not end well.
    if (r.job_exit != 0) r.job_err += "\nthe program said last:\n" + log.notable_tail();
    r.world = home.root() / "run" / "world";
    r.parcels = sqlite_rows(records_of(api.port), "SELECT code, dest_socket FROM parcel WHERE code IN (0, 2)");
    r.seats = seated_sockets(simworld::world(r.world.string()));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(launcher.wait_exit(std::chrono::seconds(120)), 0) << launcher.err() << log.notable_tail();
    return r;
  }

  static fs::path records_of(uint16_t port) {
    const auto reply = api_test::http_request(port, "GET", "/api/v3/json/query/path_info");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return fs::path(parse_json(reply.body)["payload"]["path_work()"].asString()) / "sessions8.db";
  }
};

TEST_F(turned_chips, TheFootprintCheckSquaresEveryChipAndWithoutItTurnedChipsFailContact) {
  // Corrected: every chip passes and every socket's last chip lies square.
  const e2e_test::env_map turned = {{"KESTRANE_WORLD_TURN", "8"}};
  const start_result corrected = run_job("turned-corrected", true, turned);
  EXPECT_EQ(corrected.job_exit, 0) << corrected.job_out << corrected.job_err;
  EXPECT_NE(corrected.job_out.find("8/8 chips, 8 passed, 0 failed, "), std::string::npos) << corrected.job_out;
  EXPECT_FALSE(corrected.seats.empty());
  for (const auto& s : corrected.seats) {
    SCOPED_TRACE(s.name);
    EXPECT_LE(std::fabs(s.chip.turn), 0.5);
    EXPECT_TRUE(simworld::world::contact(s.chip));
  }

  // The same world started afresh, the footprint check off: every judged chip failed exactly
  // where its socket's chip has no contact, some for its turn alone (within the X and Y bound,
  // more than 2 degrees off).
  const start_result uncorrected = run_job("turned-uncorrected", false, turned);
  EXPECT_EQ(uncorrected.job_exit, 1) << uncorrected.job_out << uncorrected.job_err;
  int judged = 0, failed_by_turn = 0;
  for (const auto& p : uncorrected.parcels) {
    SCOPED_TRACE(p[1] + " code " + p[0]);
    std::optional<socket_seat> seat;
    for (const auto& s : uncorrected.seats)
      if (s.name == p[1]) seat = s;
    ASSERT_TRUE(seat);
    EXPECT_EQ(p[0] == "2", !simworld::world::contact(seat->chip)) << seat->chip.turn;
    ++judged;
    const bool placed_well = std::fabs(seat->chip.dx) <= simworld::world::contact_mm &&
                             std::fabs(seat->chip.dy) <= simworld::world::contact_mm;
    failed_by_turn += p[0] == "2" && placed_well && std::fabs(seat->chip.turn) > simworld::world::contact_deg;
  }
  EXPECT_GT(judged, 0);
  EXPECT_GT(failed_by_turn, 0);
}

// The nozzle picks each chip off its axis (a pocket's play of 0.5 mm) and turns it square by up
// to 45 degrees: the chip's offset turns with it, and the head follows it there.
TEST_F(turned_chips, FarTurnedChipsOffCentreInTheirCellsAreSetDownOnTheirSocketsOfACalibratedMachine) {
  const start_result r =
      run_job("turned-off-centre", true, {{"KESTRANE_WORLD_TURN", "45"}, {"KESTRANE_WORLD_PLAY", "0.5"}}, true);
  EXPECT_EQ(r.job_exit, 0) << r.job_out << r.job_err;
  EXPECT_NE(r.job_out.find("8/8 chips, 8 passed, 0 failed, "), std::string::npos) << r.job_out;
  EXPECT_FALSE(r.seats.empty());
  double worst = 0, farthest = 0;
  for (const auto& s : r.seats) {
    SCOPED_TRACE(s.name);
    EXPECT_LE(std::fabs(s.chip.dx), 0.1) << s.chip.dy << " " << s.chip.turn;
    EXPECT_LE(std::fabs(s.chip.dy), 0.1) << s.chip.dx << " " << s.chip.turn;
    EXPECT_LE(std::fabs(s.chip.turn), 0.5);
    worst = std::max({worst, std::fabs(s.chip.dx), std::fabs(s.chip.dy)});
    farthest = std::max(farthest, std::hypot(s.chip.dx, s.chip.dy));
  }
  std::printf("the worst of %zu seats lies %.4f mm off its socket on X or Y, %.4f mm in all\n", r.seats.size(), worst,
              farthest);
}

}  // namespace
