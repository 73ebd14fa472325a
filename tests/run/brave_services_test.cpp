// The run's services beside the chips: the UPS check against status lines polled from the UPS
// page of the peers' stand-in, the periodic settings backup on a clock moved by hand, and the
// checkpoint timings with the blocks they append to "perform.csv".
#include "run/brave_services.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "config/config.h"
#include "config/settings_db.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "engine/bnw_engine.h"
#include "engine/ups.h"
#include "head/head_fixture.h"
#include "media/media_fixture.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"

namespace {

namespace bpt = boost::posix_time;
namespace fs = boost::filesystem;

// A work folder with the settings and records databases (the running store's stamps live in
// the records) and an output folder of its own.
// The process-wide lists are left as a fresh program has them.
class run_services : public ::testing::Test {
 protected:
  ~run_services() override {
    brave_checkpoints.clear();
    brave_checkpoint_enabled = true;
  }

  media_test::media_env env;
};

std::string perform_csv_text() {
  std::ifstream file((path_output() / "perform.csv").string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------
// UPS check

class run_services_ups : public run_services {
 protected:
  void SetUp() override {
    const uint16_t port = peers.add_peer("ups", "ups");
    machine_conf.ups_enabled = true;
    machine_conf.ups_uri = "127.0.0.1:" + std::to_string(port);
    ups_init();
  }
  void TearDown() override { ups_uninit(); }

  // Has the UPS page report this input voltage text and polls it into the status line.
  void poll_voltage(const std::string& volts) {
    peers.set_default("ups", peersim::ups_monitor_page, peersim::ups_page_answer(volts));
    ASSERT_TRUE(ups_poll());
    ASSERT_EQ(ups_status(), "#UPS: " + volts);
  }

  peersim::server peers;
};

// The throw-site line that precedes every error of the check.
std::string brave_line(const std::string& info) {
  return "BRAVE [BOT_ERROR::BE_GENERIC] " + as_one_line(json_to_string(botex_info_json(info)));
}

TEST_F(run_services_ups, OnlyAFiniteVoltageOfAtLeast200Passes) {
  log_capture log;
  // Before the first poll the line is empty: no colon at all.
  EXPECT_EQ(ups_status(), "");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "UPS WRONG STATUS ", [] { brave_ups_check(); }));
  EXPECT_TRUE(log.contains(brave_line("UPS WRONG STATUS ")));

  struct {
    const char* volts;
    const char* error;  // empty: the check passes
  } cases[] = {
      {"229.5", ""},
      {"200", ""},
      {"230V", ""},
      {" 231", ""},
      {"199.9", "UPS VOLTAGE #UPS: 199.9"},
      {"-230", "UPS VOLTAGE #UPS: -230"},
      {"1e-999", "UPS WRONG #UPS: 1e-999"},
      {"offline", "UPS WRONG #UPS: offline"},
      {"N/A", "UPS WRONG #UPS: N/A"},
      {"", "UPS WRONG #UPS: "},
      {"12:30", "UPS WRONG STATUS #UPS: 12:30"},
      {"nan", "UPS WRONG #UPS: nan"},
      {"inf", "UPS WRONG #UPS: inf"},
      {"-inf", "UPS WRONG #UPS: -inf"},
      {"1e999", "UPS WRONG #UPS: 1e999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volts);
    poll_voltage(c.volts);
    log.clear();
    const raised r = catch_botex([] { brave_ups_check(); });
    if (*c.error == '\0') {
      EXPECT_FALSE(r.thrown) << r.info;
      continue;
    }
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.code, BE_GENERIC);
    EXPECT_EQ(r.info, c.error);
    EXPECT_TRUE(log.contains(brave_line(c.error)));
  }
}

TEST_F(run_services_ups, AnUnreachablePageEndsTheRunAsNoVoltage) {
  peers.refuse("ups");
  ASSERT_TRUE(ups_poll());
  ASSERT_EQ(ups_status(), "#UPS: offline");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "UPS WRONG #UPS: offline", [] { brave_ups_check(); }));
}

// ---------------------------------------------------------------------------------------------
// Periodic backup

class run_services_backup : public run_services {
 protected:
  // The clock stands on a whole second, so the stamps (kept to the second) hold now exactly.
  bpt::ptime now() const {
    const auto us = clock.now().time_since_epoch().count();
    return bpt::ptime(boost::gregorian::date(1970, 1, 1)) + bpt::microseconds(us);
  }
  static fs::path backup_copy(int n) { return path_work() / db_settings_backup_name(n); }

  head_test::manual_clock clock;
};

TEST_F(run_services_backup, ANeverStampedDatabaseIsNotBackedUp) {
  machine_conf.db_backup_timing = "daily";
  brave_periodic_backup();
  EXPECT_FALSE(fs::exists(backup_copy(0)));
}

TEST_F(run_services_backup, TheBackupComesOnlyOnceThePeriodHasStrictlyPassed) {
  struct {
    const char* word;
    long period;
  } cases[] = {{"daily", 86400L}, {"weekly", 604800L}, {"monthly", 2592000L}, {"yearly", 31536000L}};
  int copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    machine_conf.db_backup_timing = c.word;
    const bpt::ptime stamp = now() - bpt::seconds(c.period);
    set_db_last_backup(stamp);
    brave_periodic_backup();
    EXPECT_EQ(get_db_last_backup(), stamp);
    EXPECT_FALSE(fs::exists(backup_copy(copies)));

    clock.advance(std::chrono::seconds(1));
    brave_periodic_backup();
    EXPECT_EQ(get_db_last_backup(), now());
    ++copies;
    // Each backup writes a new copy 0 and moves the older ones up by one.
    EXPECT_TRUE(fs::exists(backup_copy(copies - 1)));
    EXPECT_FALSE(fs::exists(backup_copy(copies)));
  }
}

TEST_F(run_services_backup, AnyOtherWordNeverBacksUp) {
  const bpt::ptime stamp = now() - bpt::hours(24 * 800);
  set_db_last_backup(stamp);
  for (const char* word : {"Daily", "hourly", "", " daily", "daily ", "DAILY"}) {
    SCOPED_TRACE(word);
    machine_conf.db_backup_timing = word;
    brave_periodic_backup();
    EXPECT_EQ(get_db_last_backup(), stamp);
    EXPECT_FALSE(fs::exists(backup_copy(0)));
  }
}

TEST_F(run_services_backup, AFailedBackupRaisesAndKeepsTheStamp) {
  machine_conf.db_backup_timing = "daily";
  const bpt::ptime stamp = now() - bpt::seconds(86401);
  set_db_last_backup(stamp);
  // The oldest copy cannot be removed to make room: a folder that is not empty.
  fs::create_directories(backup_copy(5) / "kept");
  const thrown_any e = catch_any([] { brave_periodic_backup(); });
  EXPECT_TRUE(e.thrown);
  EXPECT_EQ(get_db_last_backup(), stamp);
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

TEST_F(run_services, CheckpointsAreTakenOnlyWhileSwitchedOn) {
  EXPECT_TRUE(brave_checkpoint_enabled.load());  // on at program start

  brave_checkpoint_enabled = false;
  brave_checkpoint("swing+");
  EXPECT_TRUE(brave_checkpoints.empty());

  brave_checkpoint_enabled = true;
  brave_checkpoint("swing+");
  brave_checkpoint("from_input_to_device+");
  brave_checkpoint("from_input_to_device-");
  brave_checkpoint_enabled = false;
  brave_checkpoint("swing-");
  ASSERT_EQ(brave_checkpoints.size(), 3u);
  EXPECT_EQ(brave_checkpoints[0].label, "swing+");
  EXPECT_EQ(brave_checkpoints[1].label, "from_input_to_device+");
  EXPECT_EQ(brave_checkpoints[2].label, "from_input_to_device-");
  // The steady clock: never backwards.
  EXPECT_LE(brave_checkpoints[0].time, brave_checkpoints[1].time);
  EXPECT_LE(brave_checkpoints[1].time, brave_checkpoints[2].time);
  const auto steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  EXPECT_LE(brave_checkpoints[2].time, steady_ns);
}

TEST_F(run_services, EachWriteAppendsOneBlockAndKeepsTheList) {
  brave_checkpoints = {{"swing+", 5000}, {"x", 8000}, {"swing-", 20000}};
  const std::string block = "\n\nswing+,5,0\nx,8,3\nswing-,20,12\n\n";
  brave_checkpoint_csv();
  EXPECT_EQ(perform_csv_text(), block);
  ASSERT_EQ(brave_checkpoints.size(), 3u);

  brave_checkpoint_csv();
  EXPECT_EQ(perform_csv_text(), block + block);

  // An empty list still writes its line breaks; microseconds are truncated, also the gaps
  // (1999 ns after 5999 ns is 1 microsecond, not the 2 between the truncated times).
  brave_checkpoints.clear();
  brave_checkpoint_csv();
  brave_checkpoints = {{"a+", 5999}, {"a-", 7998}, {"b", 1000000000999LL}};
  brave_checkpoint_csv();
  EXPECT_EQ(perform_csv_text(), block + block + "\n\n\n" + "\n\na+,5,0\na-,7,1\nb,1000000000,999999993\n\n");
}

TEST_F(run_services, AnUnwritableFileLosesTheBlockSilently) {
  fs::create_directories(path_output() / "perform.csv");
  brave_checkpoints = {{"swing+", 1000}, {"swing-", 2000}};
  EXPECT_NO_THROW(brave_checkpoint_csv());
  EXPECT_TRUE(fs::is_directory(path_output() / "perform.csv"));
}

// The switch is set at a run start from another thread while the engine thread takes
// checkpoints; only the engine thread touches the list.
TEST_F(run_services, TheSwitchMayBeSetWhileTheEngineThreadTakesCheckpoints) {
  brave_checkpoint_enabled = true;
  std::atomic<bool> done{false};
  std::thread engine([&] {
    for (int i = 0; i < 2000; ++i) brave_checkpoint("swing+");
    done = true;
  });
  for (bool on = false; !done.load(); on = !on) brave_checkpoint_enabled = on;
  engine.join();
  EXPECT_LE(brave_checkpoints.size(), 2000u);
  for (const auto& entry : brave_checkpoints) EXPECT_EQ(entry.label, "swing+");
}

}  // namespace
