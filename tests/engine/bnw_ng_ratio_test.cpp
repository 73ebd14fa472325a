// The dynamic NG-ratio window: which windows of result codes end the run and with what, the
// failed-result count the step reads, bound socket texts, and the failures of the database.
#include "engine/bnw_ng_ratio.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/config.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"

namespace {

// Each test starts with an open, empty database, a ratio of 0.1 and a window of 20 results. The
// settings are global and the tests change them without putting them back, so SetUp writes them
// every time.
class ng_ratio : public testing::Test {
 protected:
  void SetUp() override {
    machine_conf.automatic_dynamic_ng_ratio_check = 0.1;
    machine_conf.automatic_dynamic_ng_ratio_valid = 20;
    ng_ratio_db_open();
  }
  void TearDown() override {
    // Some tests close the database themselves, so the handle is checked before closing.
    if (ng_ratio_db_handle()) ng_ratio_db_close();
  }

  // codes oldest first
  static void record_all(const std::vector<int>& codes) {
    int n = 0;
    // The socket names go round eight values, starting at M2 (1 % 8 + 1) and reaching M1 at the
    // eighth code. Failures are thus spread over sockets, and the window still counts them
    // together.
    for (int code : codes) ng_ratio_record("A1_M8_M" + std::to_string(++n % 8 + 1), code);
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the opening and closing
  // of the database fall within the capture.
  log_capture log;
};

// count codes of `code` followed by `passes` zeros.
std::vector<int> codes_then_passes(int count, int code, int passes) {
  // The failures go in first and are therefore the oldest, the first to slide out: five failures
  // and 20 passes leave only passes in a window of 20.
  std::vector<int> out(count, code);
  out.insert(out.end(), passes, 0);
  return out;
}

// The run stops only when the failed share is strictly above the ratio: 2 of 20 is exactly 0.1 and
// passes, 3 of 20 is 0.15 and stops. Ten failures among 19 results pass, as the window is not
// full. The percentage in the raised text is the configured limit, not the measured share, so
// 0.075 reads 7.5% although 1 of 4 failed.
TEST_F(ng_ratio, TheNewestWindowEndsTheRunOnlyWhenFullAndAboveTheRatio) {
  struct {
    const char* name;
    double ratio;
    int valid;
    std::vector<int> codes;
    const char* stop;    // the raised info, nullptr when the check passes
    const char* logged;  // the error record before it
  } cases[] = {
      {"not yet full", 0.1, 20, codes_then_passes(10, 3, 9), nullptr, nullptr},
      {"at the ratio", 0.1, 20, codes_then_passes(2, 1, 18), nullptr, nullptr},
      {"above the ratio", 0.1, 20, codes_then_passes(3, 1, 17), "Dynamic NG Ratio counted to 10% in last 20 chips.",
       R"({"fail":3,"pass":17,"target":0,"valid":20})"},
      {"older failures slid out", 0.1, 20, codes_then_passes(5, 1, 20), nullptr, nullptr},
      {"newest failures count", 0.1, 20, [] {
         // This makes 23 results, of which the newest 20 are 17 passes and the three 4s; the three
         // oldest passes have slid out.
         auto c = codes_then_passes(0, 0, 20);
         c.insert(c.end(), {4, 4, 4});
         return c;
       }(), "Dynamic NG Ratio counted to 10% in last 20 chips.", R"({"fail":3,"pass":17,"target":0,"valid":20})"},
      {"codes add up", 0.1, 20, [] {
         // One 2 and two 7s among 20 results make three failures: each non-zero code counts once,
         // whatever its value.
         auto c = codes_then_passes(1, 2, 17);
         c.insert(c.end(), {7, 7});
         return c;
       }(), "Dynamic NG Ratio counted to 10% in last 20 chips.", R"({"fail":3,"pass":17,"target":0,"valid":20})"},
      {"no window", 0.1, 0, codes_then_passes(30, 1, 0), nullptr, nullptr},
      {"negative window counts the session", 0.1, -1, codes_then_passes(5, 1, 20),
       "Dynamic NG Ratio counted to 10% in last -1 chips.", R"({"fail":5,"pass":20,"target":0,"valid":-1})"},
      {"whole percent of a fraction", 0.075, 4, codes_then_passes(1, 9, 3),
       "Dynamic NG Ratio counted to 7.5% in last 4 chips.", R"({"fail":1,"pass":3,"target":0,"valid":4})"},
      {"a ratio of one never stops", 1.0, 4, codes_then_passes(4, 9, 0), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_conf.automatic_dynamic_ng_ratio_check = c.ratio;
    machine_conf.automatic_dynamic_ng_ratio_valid = c.valid;
    // Opening again empties the window, so no case sees the results of the one before.
    ng_ratio_db_open();
    record_all(c.codes);
    // Whatever the opening and recording logged is dropped, so that the first record below comes
    // from the check.
    log.clear();
    if (!c.stop) {
      EXPECT_FALSE(catch_botex(ng_ratio_check).thrown);
      EXPECT_FALSE(log.contains("\"fail\""));
      continue;
    }
    EXPECT_TRUE(expect_botex(BE_GENERIC, c.stop, ng_ratio_check));
    const auto records = log.records();
    // This must stop the test when it fails, as both records are indexed next.
    ASSERT_GE(records.size(), 2u);
    // The counts first, then the throw site's record.
    EXPECT_EQ(records[0].severity, 4);
    EXPECT_NE(records[0].message.find(c.logged), std::string::npos) << records[0].message;
    EXPECT_NE(records[1].message.find("BRAVE [BOT_ERROR::BE_GENERIC] "), std::string::npos) << records[1].message;
  }
}

// The 20 failures recorded here would end the run at a ratio of 0.1. At zero the check returns
// before it needs the connection, which is why it still passes once the database is closed.
TEST_F(ng_ratio, AZeroRatioRunsNoQueryEvenWithoutADatabase) {
  record_all(codes_then_passes(20, 1, 0));
  machine_conf.automatic_dynamic_ng_ratio_check = 0.0;
  EXPECT_FALSE(catch_botex(ng_ratio_check).thrown);
  ng_ratio_db_close();
  EXPECT_FALSE(catch_botex(ng_ratio_check).thrown);
  machine_conf.automatic_dynamic_ng_ratio_check = 2e-16;  // not above the double epsilon
  EXPECT_FALSE(catch_botex(ng_ratio_check).thrown);

  // Switched on outside a session: a plain refusal, not a call on a missing connection.
  machine_conf.automatic_dynamic_ng_ratio_check = 0.1;
  EXPECT_TRUE(expect_botex(BE_SQLITE, "ng ratio database not open", ng_ratio_check));
  EXPECT_TRUE(expect_botex(BE_SQLITE, "ng ratio database not open", [] { ng_ratio_record("M1", 1); }));
}

TEST_F(ng_ratio, TheFailedResultCountIsDrainedByEachReadAndClearedAtOpenAndClose) {
  ng_ratio_record("M1", 0);
  ng_ratio_record("M2", 5);
  ng_ratio_record("M3", 2);
  // Codes 5 and 2 count as one failure each and code 0 as none, so the count is 2 and not the sum
  // of the codes.
  EXPECT_EQ(bnw_take_result_count(), 2);
  EXPECT_EQ(bnw_take_result_count(), 0);

  ng_ratio_record("M4", -1);
  ng_ratio_db_open();
  EXPECT_EQ(bnw_take_result_count(), 0);
  // Every open starts an empty window.
  EXPECT_EQ(sqlite_rows(ng_ratio_db_handle(), "SELECT count(*) FROM codes;"), (sqlite_rows_t{{"0"}}));

  ng_ratio_record("M5", 99);
  ng_ratio_db_close();
  EXPECT_EQ(bnw_take_result_count(), 0);
  // Closing sets the handle to null, which TearDown relies on to tell that nothing is left to
  // close.
  EXPECT_EQ(ng_ratio_db_handle(), nullptr);
}

TEST_F(ng_ratio, SocketTextsAreStoredAsGiven) {
  // Pasted into the statement, the quote would end the literal and the rest would run as SQL. The
  // second insert and the query below also need the table to be still there.
  const std::string hostile = "M1'); DROP TABLE codes; -- \"x\"";
  ng_ratio_record(hostile, 3);
  ng_ratio_record("", 0);
  // The time differs from run to run, so only its presence is compared; ROWID gives the order of
  // insertion.
  EXPECT_EQ(sqlite_rows(ng_ratio_db_handle(), "SELECT socket, code, ts IS NOT NULL FROM codes ORDER BY ROWID;"),
            (sqlite_rows_t{{hostile, "3", "1"}, {"", "0", "1"}}));
}

TEST_F(ng_ratio, AFailingStatementLogsItselfAndRaisesTheConnectionsError) {
  // The table goes while the connection stays open, so both calls get past the check for a
  // database and fail in SQLite itself. The ratio of 0.1 from SetUp makes the check reach its
  // query.
  sqlite_rows(ng_ratio_db_handle(), "DROP TABLE codes;");
  struct {
    const char* name;
    void (*call)();
  } calls[] = {
      {"record", [] { ng_ratio_record("M1", 1); }},
      {"check", [] { ng_ratio_check(); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_TRUE(expect_botex(BE_SQLITE, "no such table: codes [1]/[1]", c.call));
    EXPECT_EQ(bnw_take_result_count(), 0);  // a row that was not stored is not counted
    EXPECT_TRUE(log.contains("sql: "));
    EXPECT_TRUE(log.contains("sql_expanded: "));
    EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_SQLITE] "));
  }
}

TEST_F(ng_ratio, ARefusedCloseRaisesAndKeepsTheConnection) {
  sqlite3_stmt* pending = nullptr;
  // A statement not yet finalized makes sqlite3_close answer SQLITE_BUSY, code 5, and leave the
  // connection open.
  ASSERT_EQ(sqlite3_prepare_v2(ng_ratio_db_handle(), "SELECT 1;", -1, &pending, nullptr), SQLITE_OK);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "sqlite3_close failed (code: 5).", ng_ratio_db_close));
  EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_GENERIC] "));
  // The handle must survive the refusal, or the connection could not be closed later, as it is
  // below once the statement is finalized.
  ASSERT_NE(ng_ratio_db_handle(), nullptr);
  sqlite3_finalize(pending);
  ng_ratio_db_close();
  EXPECT_EQ(ng_ratio_db_handle(), nullptr);
}

}  // namespace
