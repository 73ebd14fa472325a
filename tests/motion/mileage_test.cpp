// Odometers through the running-state store, and the air and door checks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "config/config.h"
#include "config/settings_db.h"
#include "motion/api_comizoa.h"
#include "motion/mileage.h"
#include "motioninit_util.h"
#include "records/db_s.h"
#include "records/running.h"

using namespace motioninit_test;

namespace {

// ASSERT_EQ works only in a function returning void, and on failure it leaves this helper alone:
// the calling test runs on after a statement that failed.
void exec(const std::string& sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db_s_handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
}

std::string stored(const std::string& name) {
  sqlite3_stmt* st = nullptr;
  std::string value = "<none>";
  sqlite3_prepare_v2(db_s_handle(), "SELECT value FROM running WHERE name = ?;", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // The text belongs to the statement and goes with sqlite3_finalize, so it is copied into the
  // string first.
  if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return value;
}

class mileage_store : public testing::Test {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so the home and its paths
  // outlast both databases.
  machine_home m{"tq05a"};
  void SetUp() override {
    db_settings_init();
    db_s_init();
  }
  void TearDown() override {
    db_s_uninit();
    db_settings_close();
  }
};

}  // namespace

TEST_F(mileage_store, moves_add_by_the_rule_and_persist_through_the_running_store) {
  // The table of a fresh home has no mileage rows, so the totals start from zero.
  mileage::mileage_init();
  auto v = mileage::mileage_values();
  EXPECT_EQ(v.x, 0);
  EXPECT_EQ(v.xy, 0);
  EXPECT_EQ(v.times_xy, 0);

  mileage::add_xy_move(0, 0, 3, 4);
  // A 3-4-5 triangle: xy grows by the straight length 5, while x and y grow by their own shares, 3
  // and 4.
  v = mileage::mileage_values();
  EXPECT_DOUBLE_EQ(v.xy, 5);
  EXPECT_DOUBLE_EQ(v.x, 3);
  EXPECT_DOUBLE_EQ(v.y, 4);
  EXPECT_EQ(v.times_xy, 1);
  // The way back counts as well, since distances add without sign: x becomes 3 + 3 = 6, not 0. The
  // z move downwards likewise adds 10 - 2.5 = 7.5.
  mileage::add_xy_move(3, 4, 0, 0);
  mileage::add_z_move(10, 2.5);
  v = mileage::mileage_values();
  EXPECT_DOUBLE_EQ(v.xy, 10);
  EXPECT_DOUBLE_EQ(v.x, 6);
  EXPECT_DOUBLE_EQ(v.y, 8);
  EXPECT_EQ(v.times_xy, 2);
  EXPECT_DOUBLE_EQ(v.z, 7.5);
  EXPECT_EQ(v.times_z, 1);

  // Two steps lead to the table: mileage_save hands over the totals, then running_persist writes
  // them out. Whole numbers are stored without a decimal point.
  mileage::mileage_save();
  running_persist();
  EXPECT_EQ(stored("mileage_xy"), "10");
  EXPECT_EQ(stored("mileage_x"), "6");
  EXPECT_EQ(stored("mileage_y"), "8");
  EXPECT_EQ(stored("mileage_z"), "7.5");
  EXPECT_EQ(stored("times_xy"), "2");
  EXPECT_EQ(stored("times_z"), "1");
}

TEST_F(mileage_store, a_restart_continues_from_the_stored_values) {
  // What an earlier run of the program left in the table; the counters narrow to 32 bits.
  exec("INSERT INTO running(name, value) VALUES ('mileage_x', '120.5'), ('mileage_y', '30'),"
       " ('mileage_xy', '140.25'), ('mileage_z', '9'), ('times_z', '17'), ('times_xy', '4294967298');");
  // Has to follow the insert, because the stored rows are taken up here.
  mileage::mileage_init();
  auto v = mileage::mileage_values();
  EXPECT_DOUBLE_EQ(v.x, 120.5);
  EXPECT_DOUBLE_EQ(v.y, 30);
  EXPECT_DOUBLE_EQ(v.xy, 140.25);
  EXPECT_DOUBLE_EQ(v.z, 9);
  EXPECT_EQ(v.times_z, 17);
  // 4294967298 is 2^32 + 2, so 2 is left in 32 bits.
  EXPECT_EQ(v.times_xy, 2);

  mileage::add_xy_move(0, 0, 3, 4);
  mileage::mileage_save();
  running_persist();
  // 140.25 + 5. The counter goes on from its narrowed value, 2 + 1 = 3, and replaces the large
  // number in the row.
  EXPECT_EQ(stored("mileage_xy"), "145.25");
  EXPECT_EQ(stored("times_xy"), "3");
}

TEST_F(mileage_store, moves_from_several_threads_are_all_counted) {
  mileage::mileage_init();
  constexpr int kThreads = 4;
  constexpr int kMoves = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kMoves; ++i) {
        mileage::add_xy_move(0, 0, 3, 4);
        mileage::add_z_move(0, 1);
      }
    });
  for (auto& t : threads) t.join();
  auto v = mileage::mileage_values();
  EXPECT_EQ(v.times_xy, kThreads * kMoves);
  EXPECT_EQ(v.times_z, kThreads * kMoves);
  // 8000 moves of length 5 make 40000. Whole numbers of this size add exactly in a double in
  // whatever order the threads run, so one lost update would show.
  EXPECT_DOUBLE_EQ(v.xy, 5.0 * kThreads * kMoves);
  EXPECT_DOUBLE_EQ(v.z, 1.0 * kThreads * kMoves);
}

// ---- air and door -----------------------------------------------------------------------------

namespace {

struct safety_case {
  const char* name;
  bool ensure;
  int input;      // forced input value, -1: a failing card call that writes nothing
  bool expected;
};

void PrintTo(const safety_case& c, std::ostream* os) { *os << c.name; }

class safety_inputs : public testing::TestWithParam<safety_case> {};

}  // namespace

TEST_P(safety_inputs, air_and_door_follow_their_flag_and_input) {
  const safety_case& c = GetParam();
  machine_home m("tq05a");
  ASSERT_TRUE(card_start("{}"));
  for (bool door : {false, true}) {
    SCOPED_TRACE(door ? "door" : "air");
    const int channel = door ? conf_door_sensor_i() : conf_air_sensor_i();
    (door ? machine_conf.machine_door_ensure : machine_conf.machine_air_ensure) = c.ensure;
    // Drops the fault set in the pass before, so the door starts as the air did.
    card_control_text(R"({"op":"faults_clear"})");
    if (c.input < 0)
      card_control_text(R"({"op":"fault","entry":"cmmDiGetOne","code":-7})");
    else
      card_control_text(fmt::format(R"({{"op":"input","channel":{},"value":{}}})", channel, c.input));
    // Cleared after the control commands and right before the check, so the reads counted below
    // come from that check alone.
    journal_clear();
    EXPECT_EQ(door ? machine_door_ensured() : machine_air_ensured(), c.expected);
    // The input is read only when the flag asks for it, and on the configured channel.
    auto reads = card_journal("cmmDiGetOne");
    // Fatal on a mismatch, which also protects reads[0] below from an empty list.
    ASSERT_EQ(reads.size(), c.ensure ? 1u : 0u);
    if (c.ensure) {
      EXPECT_EQ(reads[0]["args"][0].asInt(), channel);
    }
  }
}

// With the flag off the answer is true even if the card fails; with it on, a failing read counts
// like an input that is off.
INSTANTIATE_TEST_SUITE_P(cases, safety_inputs,
                         testing::Values(safety_case{"flag_off_input_off", false, 0, true},
                                         safety_case{"flag_off_card_failing", false, -1, true},
                                         safety_case{"flag_on_input_on", true, 1, true},
                                         safety_case{"flag_on_input_off", true, 0, false},
                                         safety_case{"flag_on_card_failing", true, -1, false}));

TEST(safety_inputs_fake, the_simulator_presets_air_and_door) {
  machine_home m("tq02");
  machine_conf.comizoa_mounted = "fake";
  machine_conf.machine_air_ensure = true;
  machine_conf.machine_door_ensure = true;
  // Binds the built-in simulator in place of card_start, so comizoa_mounted has to be set before
  // it. No input is forced here: both checks pass on the simulator's own presets.
  comizoa_init();
  EXPECT_TRUE(machine_air_ensured());
  EXPECT_TRUE(machine_door_ensured());
}
