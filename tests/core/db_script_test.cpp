// A failing set-up text: its two records, the transaction it leaves open rolled back, and the
// error of the failure itself raised.
#include "core/db_script.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/expect.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"

namespace {

// Each object opens a separate in-memory database, so no table carries over from one test to the
// next.
struct memory_db {
  memory_db() { sqlite3_open(":memory:", &db); }
  ~memory_db() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

TEST(DbExecScript, AFailingScriptIsLoggedRolledBackAndRaised) {
  memory_db m;
  log_capture log;
  // The third statement fails before COMMIT is reached, so the script itself leaves its
  // transaction open.
  const std::string script = "BEGIN TRANSACTION;\nCREATE TABLE kept(x);\nINSERT INTO missing VALUES (1);\nCOMMIT;\n";
  EXPECT_TRUE(expect_botex(BE_SQLITE, "no such table: missing [1]/[1]", [&] { DB_EXEC_SCRIPT(m.db, script, "\n"); }));

  const auto records = log.records();
  // The order is fixed: the script's text first, then SQLite's message, then the record of the
  // raised botex.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].severity, 4);
  EXPECT_NE(records[0].message.find(as_one_line("sqlite sql: \n" + script)), std::string::npos) << records[0].message;
  EXPECT_EQ(records[1].severity, 5);
  EXPECT_NE(records[1].message.find("sqlite: no such table: missing"), std::string::npos) << records[1].message;
  EXPECT_NE(records[2].message.find("BRAVE [BOT_ERROR::BE_SQLITE] "), std::string::npos) << records[2].message;
  // Every record names the caller's file, not the shared runner's.
  for (int i = 0; i < 3; ++i) EXPECT_NE(records[i].message.find("db_script_test.cpp"), std::string::npos);

  // Autocommit is on only when no transaction is open. That alone would also hold after a commit,
  // so the next check looks for the table: SQLite undoes CREATE TABLE in a rollback, and the count
  // must be 0.
  EXPECT_TRUE(sqlite3_get_autocommit(m.db));
  EXPECT_EQ(sqlite_rows(m.db, "SELECT count(*) FROM sqlite_master WHERE name = 'kept';"), (sqlite_rows_t{{"0"}}));
}

// The script has no transaction of its own, and its row must be there afterwards.
TEST(DbExecScript, ASucceedingScriptLogsNothing) {
  memory_db m;
  log_capture log;
  DB_EXEC_SCRIPT(m.db, "CREATE TABLE t(x); INSERT INTO t VALUES (7);", "");
  EXPECT_EQ(sqlite_rows(m.db, "SELECT x FROM t;"), (sqlite_rows_t{{"7"}}));
  EXPECT_FALSE(log.contains("sqlite"));
}

}  // namespace
