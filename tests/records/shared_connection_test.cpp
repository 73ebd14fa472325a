// The records connection is shared by every thread: a batch holds it alone, errors belong to
// the call that failed, and an outside reader of the file makes writes wait, not fail.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/db_stmt.h"
#include "records/db_batch.h"
#include "records/events.h"
#include "records_test_util.h"

using namespace records_test;
using ::testing::HasSubstr;

namespace {

TEST_F(records, FailedBatchRollsBackOnlyItsOwnRowsWhileAnotherThreadWrites) {
  sqlite3* db = db_s_handle();
  std::atomic<bool> batch_open{false};
  std::atomic<bool> logged{false};
  std::thread other([&] {
    EXPECT_TRUE(eventually([&] { return batch_open.load(); }));
    log_event("door", "open", 1, "other thread", Json::Value(), Json::Value());
    logged = true;
  });
  const raised failed = catch_botex([&] {
    auto batch = DB_BATCH(db, "failing_batch");
    auto row = DB_STMT(db, "INSERT INTO running (name, value) VALUES ('mine', '1');");
    row.step_done();
    row.finalize();
    batch_open = true;
    // The other thread's chance to write while the batch is open; it has to wait for the batch.
    eventually([&] { return logged.load(); }, std::chrono::milliseconds(300));
    auto bad = DB_STMT(db, "INSERT INTO no_such_table_of_the_batch VALUES (1);");
    batch.commit();
  });
  other.join();
  EXPECT_EQ(failed.code, BE_SQLITE);
  EXPECT_THAT(failed.info, HasSubstr("no_such_table_of_the_batch"));
  EXPECT_EQ(query_one("SELECT count(*) FROM event;"), "1");
  EXPECT_EQ(query_one("SELECT count(*) FROM running WHERE name = 'mine';"), "0");
}

TEST_F(records, ErrorReportedIsTheFailedCallsOwnWhileAnotherThreadFails) {
  sqlite3* db = db_s_handle();
  std::atomic<bool> done{false};
  std::thread other([&] {
    // Caught bare: the error's text is not rendered here, only the connection's error is set.
    while (!done) {
      try {
        auto st = DB_STMT(db, "SELECT * FROM table_of_the_other_thread;");
      } catch (const botex&) {
      }
    }
  });
  int foreign = 0;
  for (int i = 0; i < 1500; ++i) {
    const raised r = catch_botex([&] {
      auto batch = DB_BATCH(db, "own_error");
      auto st = DB_STMT(db, "INSERT INTO table_of_the_batch VALUES (1);");
    });
    if (r.info.find("table_of_the_batch") == std::string::npos) ++foreign;
  }
  done = true;
  other.join();
  EXPECT_EQ(foreign, 0);
}

TEST_F(records, WriteWaitsForAnOutsideReaderInsteadOfFailing) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((path_work() / "sessions8.db").string().c_str(), &reader), SQLITE_OK);
  // A read transaction that keeps its shared lock on the file until it commits.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM event;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread outside([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  });
  const thrown_any r = catch_any([] { log_event("door", "open", 1, "main", Json::Value(), Json::Value()); });
  outside.join();
  sqlite3_close(reader);
  EXPECT_FALSE(r.thrown) << r.text;
  EXPECT_EQ(query_one("SELECT count(*) FROM event;"), "1");
}

}  // namespace
