// Opening, checking, setting up and seeding the settings database.
#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/settings_db.h"
#include "config/settings_seed.h"
#include "core/botex.h"
#include "settings_test_util.h"
#include "support/log_capture.h"
#include "support/expect.h"

namespace fs = boost::filesystem;
using settings_test::env;
using settings_test::query;
using settings_test::query_one;

namespace {

// Opens the settings database in various starting states and checks what the setup leaves in the
// file. A first open creates the tables and seeds the model's rows; a later open first archives
// names that have no history, then runs the seed script again. Tests that need a special starting
// state create the file through a separate connection before db_settings_init, and some close the
// database before they look at the result. The failure tests catch the error and then use the
// handle, which stays open, to check that no transaction is left behind. Each row of this struct
// gives a model, its row count and one sample row.
struct seed_case {
  const char* model;
  int rows;
  const char* name;
  const char* value;
};

class SettingsSeed : public ::testing::TestWithParam<seed_case> {};

TEST_P(SettingsSeed, FirstOpenWritesExactlyTheModelsRows) {
  const auto& c = GetParam();
  env e(c.model);
  db_settings_init();
  EXPECT_EQ(e.count("SELECT count(*) FROM settings;"), c.rows);
  // Archiving runs before seeding, so a first open finds no rows to archive.
  EXPECT_EQ(e.count("SELECT count(*) FROM history;"), 0);
  EXPECT_EQ(e.value_of(c.name), c.value);
  // A time such as 2001-01-01 00:00:00 has 10 + 1 + 8 = 19 characters, so this counts rows whose
  // time is missing or shaped differently.
  EXPECT_EQ(e.count("SELECT count(*) FROM settings WHERE ts IS NULL OR length(ts) <> 19;"), 0);
}

// The last argument names each case after its model. GoogleTest needs these names to be unique and
// free of punctuation, so a second case for the same model would need another naming scheme.
INSTANTIATE_TEST_SUITE_P(Models, SettingsSeed,
                         ::testing::Values(seed_case{"tq05ex", 94, "B2_M4_M2.ord&*", "160 240 0"},
                                           seed_case{"tq03", 234, "D2_V2_V2.ord&*", "46 276 0"},
                                           seed_case{"tq05e", 134, "B1_S8_S5.ord&*", "46 90 0"},
                                           seed_case{"tq05x", 124, "C2_M8_M8.ord&*", "100 276 0"},
                                           seed_case{"tq07", 235, "Nozzle4_offset.ord", "-83 30 0"},
                                           // The models with an ancillary tray have its taught corner
                                           // where its derived cells are within the axes.
                                           seed_case{"tq05a", 235, "AncTray_UpperLeftCell.ord&*", "736 320 0"},
                                           seed_case{"tq02", 134, "TapeOut1_Cell4.ord&*", "200 194 0"}),
                         [](const auto& info) { return std::string(info.param.model); });

TEST(SettingsSeedText, SocketRowsFollowTheLayoutFormulas) {
  // Site A1 of code 6 in S8: x steps down over four sockets, then y steps up.
  EXPECT_EQ(seed_socket_rows("S8", "A1", 406, 72, 10, 18),
            "('A1_S8_S1.ord&*', '406 72 0', datetime('now')), ('A1_S8_S2.ord&*', '396 72 0', datetime('now')), "
            "('A1_S8_S3.ord&*', '386 72 0', datetime('now')), ('A1_S8_S4.ord&*', '376 72 0', datetime('now')), "
            "('A1_S8_S5.ord&*', '406 90 0', datetime('now')), ('A1_S8_S6.ord&*', '396 90 0', datetime('now')), "
            "('A1_S8_S7.ord&*', '386 90 0', datetime('now')), ('A1_S8_S8.ord&*', '376 90 0', datetime('now')), ");
  // Here x steps up by the pitch while y stays: 46, 58, 70, 82. In the S8 layout above x steps
  // down by 10, and the second row of sockets lies 18 higher, at 72 + 18 = 90.
  EXPECT_EQ(seed_socket_rows("H4", "B2", 46, 252, 12),
            "('B2_H4_H1.ord&*', '46 252 0', datetime('now')), ('B2_H4_H2.ord&*', '58 252 0', datetime('now')), "
            "('B2_H4_H3.ord&*', '70 252 0', datetime('now')), ('B2_H4_H4.ord&*', '82 252 0', datetime('now')), ");
  EXPECT_EQ(seed_socket_rows("M1", "C1", 190, 60), "('C1_M1_M1.ord&*', '190 60 0', datetime('now')), ");
}

TEST(SettingsSeedText, LastSocketRowRunsStraightIntoTheSeedScript) {
  test_home home("tq05ex");
  const std::string sql = settings_seed_sql(24);
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(sql.rfind("INSERT OR REPLACE INTO settings (name, value, ts) VALUES (", 0), 0u);
  // The row helper ends its text with a comma and a blank. After the last socket row a semicolon
  // must stand there instead, or the next INSERT would be read as part of the value list.
  EXPECT_NE(sql.find("('B2_M1_M1.ord&*', '190 240 0', datetime('now'));INSERT OR IGNORE INTO settings"),
            std::string::npos);
  EXPECT_THROW(settings_seed_sql(7), botex);
}

// The seed script replaces socket rows but only adds the later ones where they are missing. So the
// edited Ref.ord survives a reopen, while B2_M4_M2.ord&* goes back to 160 240 0 with a new time.
TEST(SettingsDb, ReopenArchivesOnlyNamesWithoutHistoryAndKeepsTaughtValues) {
  env e("tq05ex");
  db_settings_init();
  // Taught values, written the way a person would write them between starts.
  settings_test::query(e.db_path(),
                       "UPDATE settings SET value = '1 2 3', ts = '2001-01-01 00:00:00' WHERE name = 'Ref.ord';"
                       "UPDATE settings SET value = '9 9 9', ts = '2001-01-01 00:00:00' "
                       "WHERE name = 'B2_M4_M2.ord&*';");
  db_settings_close();

  db_settings_init();
  // None of the 94 names had history yet, so each gets one row. The archived Ref.ord carries the
  // edited value and its old time, since the copy is made before the seed script runs.
  EXPECT_EQ(e.count("SELECT count(*) FROM history;"), 94);
  EXPECT_EQ(query_one(e.db_path(), "SELECT value || '@' || ts FROM history WHERE name = 'Ref.ord';"),
            "1 2 3@2001-01-01 00:00:00");
  EXPECT_EQ(e.value_of("Ref.ord"), "1 2 3");
  EXPECT_EQ(e.value_of("B2_M4_M2.ord&*"), "160 240 0");
  EXPECT_NE(query_one(e.db_path(), "SELECT ts FROM settings WHERE name = 'B2_M4_M2.ord&*';"), "2001-01-01 00:00:00");
  db_settings_close();

  db_settings_init();
  // By now every name has history, so the second reopen archives nothing and the count stays at
  // 94.
  EXPECT_EQ(e.count("SELECT count(*) FROM history;"), 94);
  EXPECT_EQ(e.count("SELECT count(*) FROM settings;"), 94);
}

TEST(SettingsDb, ConnectionIsSerializedAndCannotLoadExtensionsFromSql) {
  env e("tq05ex");
  db_settings_init();
  char* message = nullptr;
  const int rc = sqlite3_exec(db_settings_handle(), "SELECT load_extension('libnothing.so');", nullptr, nullptr,
                              &message);
  EXPECT_NE(rc, SQLITE_OK);
  EXPECT_NE(std::string(message ? message : "").find("not authorized"), std::string::npos) << message;
  // SQLite allocated the message, so it has to be released with sqlite3_free, which also accepts
  // null.
  sqlite3_free(message);
  // The value 1 means that SQLite was built in serialized mode, where threads may share one
  // connection.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

// A text of the setup that fails must not leave the later ones run, nor a transaction open.
TEST(SettingsDb, FailingArchivingStopsBeforeSeedingAndRollsBack) {
  env e("tq05ex");
  // This table has no ts column, so the archiving statement, which reads ts, fails.
  settings_test::query(e.db_path(), "CREATE TABLE settings (name TEXT UNIQUE NOT NULL, value TEXT);");
  log_capture log;
  const raised thrown = catch_botex([&] { db_settings_init(); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.code, BE_SQLITE);
  EXPECT_NE(thrown.info.find("no such column: ts"), std::string::npos);
  EXPECT_TRUE(log.contains("sqlite sql: BEGIN TRANSACTION; INSERT into history(name, value, ts)"));
  EXPECT_TRUE(log.contains("sqlite: no such column: ts"));
  EXPECT_FALSE(log.contains("sqlite sql: INSERT OR REPLACE"));
  ASSERT_NE(db_settings_handle(), nullptr);
  // Nonzero means autocommit is on, so the transaction begun by the failed text is no longer open.
  EXPECT_NE(sqlite3_get_autocommit(db_settings_handle()), 0);
}

TEST(SettingsDb, FailingSchemaScriptRollsBackItsTables) {
  env e("tq05ex");
  // Tables and indexes share one namespace in SQLite, so an index called settings keeps the schema
  // script from creating its table of that name.
  settings_test::query(e.db_path(), "CREATE TABLE other (x); CREATE INDEX settings ON other(x);");
  log_capture log;
  EXPECT_THROW(db_settings_init(), botex);
  EXPECT_TRUE(log.contains("sqlite sql: \\nPRAGMA synchronous = OFF;\\nBEGIN TRANSACTION;"));
  ASSERT_NE(db_settings_handle(), nullptr);
  EXPECT_NE(sqlite3_get_autocommit(db_settings_handle()), 0);
  db_settings_close();
  // The store is closed, so this query uses its own connection and sees only what was committed to
  // the file.
  EXPECT_EQ(query_one(e.db_path(), "SELECT count(*) FROM sqlite_master WHERE name = 'property';"), "0");
}

TEST(SettingsDb, ReadableFileWithIntegrityProblemsIsUsedAndTheProblemsLogged) {
  env e("tq05ex");
  settings_test::query(e.db_path(),
                       "CREATE TABLE t (a INTEGER CHECK (a > 0)); PRAGMA ignore_check_constraints = ON;"
                       "INSERT INTO t VALUES (-1);");
  log_capture log;
  db_settings_init();
  EXPECT_EQ(e.count("SELECT count(*) FROM settings;"), 94);
  bool logged = false;
  for (const auto& r : log.records())
    if (r.severity == 4 && r.message.find("integrity_check: CHECK constraint failed") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST(SettingsDb, ZeroLengthFileIsSetUpLikeANewOne) {
  env e("tq03");
  // SQLite takes an empty file for an empty database, so no restore is started and all 234 rows of
  // this model are seeded.
  std::ofstream(e.db_path().string()).close();
  db_settings_init();
  EXPECT_EQ(e.count("SELECT count(*) FROM settings;"), 234);
}

TEST(SettingsDb, NullValueReadsAsEmptyText) {
  env e("tq05ex");
  db_settings_init();
  settings_test::query(e.db_path(), "INSERT INTO settings (name, value) VALUES ('nothing', NULL);");
  // The row exists, so its NULL reads as empty text and the default is not used.
  EXPECT_EQ(settings_get_text("nothing", "def"), "");
  EXPECT_TRUE(settings_has_text("nothing"));
}

}  // namespace
