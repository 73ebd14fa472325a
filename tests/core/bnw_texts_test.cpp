/*
 * Compares the helpers for times, SQLite errors and statements, and a wrapped standard exception
 * with literal expected texts. The time tests change TZ for the whole process and call tzset so
 * that the C library takes it up. The SQLite tests each open an in-memory database of their own
 * and read the texts from the live connection or statement, so the order of the calls before each
 * check matters.
 */
#include "core/bnw_texts.h"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/expect.h"

namespace pt = boost::posix_time;

namespace {

// The same rows run under three zones, so a formatter that used local time would fail: second 0
// would read 09:00:00 in Tokyo. The rows also cover a second before 1970, the leap day of 2000 and
// the last second with a four-digit year.
TEST(UtcTimeText, IndependentOfTheLocalZone) {
  const struct {
    int64_t seconds;
    const char* text;
  } rows[] = {
      {0, "1970-01-01 00:00:00"},
      {86399, "1970-01-01 23:59:59"},
      {-1, "1969-12-31 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},
      {1758558204, "2025-09-22 16:23:24"},
      {253402300799, "9999-12-31 23:59:59"},
  };
  for (const char* zone : {"Asia/Tokyo", "America/New_York", "UTC"}) {
    scoped_env env;
    env.set("TZ", zone);
    tzset();
    for (const auto& r : rows) EXPECT_EQ(utc_time_text(r.seconds), r.text) << zone << " " << r.seconds;
  }
  // The C library keeps the zone of the last tzset, so TZ is read again once the loop's last
  // scoped_env is gone.
  tzset();
}

// INT64_MAX seconds is some 292 billion years, more than the int that holds the year in a tm can
// take.
TEST(UtcTimeText, UnconvertibleTimeThrows) {
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { utc_time_text(INT64_MAX); }),
            "could not convert calendar time to UTC time");
}

// The fraction is dropped toward zero, not rounded down: half a second before the epoch gives 0,
// not -1, and 1.000001 seconds before it gives -1. Not-a-date-time gives the same large number as
// positive infinity, so the result cannot tell the two apart.
TEST(PtimeToTimeT, TruncatesTowardZero) {
  const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const struct {
    pt::ptime t;
    int64_t seconds;
  } rows[] = {
      {epoch, 0},
      {epoch + pt::microseconds(999999), 0},
      {epoch - pt::milliseconds(500), 0},
      {epoch - pt::microseconds(1000001), -1},
      {pt::time_from_string("2025-09-22 16:23:24.750"), 1758558204},
      {pt::ptime(boost::date_time::pos_infin), 9223372036854},
      {pt::ptime(boost::date_time::not_a_date_time), 9223372036854},
      {pt::ptime(boost::date_time::neg_infin), -9223372036854},
  };
  for (const auto& r : rows) EXPECT_EQ(ptime_to_time_t(r.t), r.seconds) << r.t;
}

// Tokyo is nine hours from UTC, so any zone conversion on the way would show. The last text is one
// second past the largest signed 32-bit time.
TEST(PtimeText, RoundTripsAStoredText) {
  scoped_env env;
  env.set("TZ", "Asia/Tokyo");
  tzset();
  for (const char* text : {"2024-02-29 23:59:59", "1970-01-01 00:00:00", "2038-01-19 03:14:08"})
    EXPECT_EQ(ptime_text(pt::time_from_string(text)), text);
  tzset();
}

struct db_closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct stmt_closer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

TEST(SqliteTexts, ErrorJsonOfAFailedInsert) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, db_closer> db(raw);
  // With extended codes off, sqlite3_errcode gives the primary code. That keeps the two numbers
  // apart below: 19 is the constraint error and 2067 its unique kind, 19 + 8 * 256.
  sqlite3_extended_result_codes(raw, 0);
  Json::Value ok = sqlite_error_json(raw);
  EXPECT_EQ(ok["info"].asString(), "not an error [0]/[0]");

  // The connection keeps an error only until a later call replaces it, so the JSON is taken
  // straight after the failing statement.
  EXPECT_NE(sqlite3_exec(raw, "insert into missing values (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  Json::Value j = sqlite_error_json(raw);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["info"].asString(), "no such table: missing [1]/[1]");

  ASSERT_EQ(sqlite3_exec(raw, "create table t(a unique);insert into t values (1);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw, "insert into t values (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite_error_json(raw)["info"].asString(), "UNIQUE constraint failed: t.a [19]/[2067]");
}

TEST(SqliteTexts, StatementTextWithBoundValues) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, db_closer> db(raw);
  ASSERT_EQ(sqlite3_exec(raw, "create table codes(socket TEXT, code INTEGER);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const char* sql = "insert into codes(socket, code) values (?, ?);";
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &s, nullptr), SQLITE_OK);
  // Declared after db and so finalized before it: sqlite3_close refuses to close a connection that
  // still has a prepared statement.
  std::unique_ptr<sqlite3_stmt, stmt_closer> stmt(s);
  sqlite3_bind_text(s, 1, "A1", -1, SQLITE_STATIC);
  sqlite3_bind_int(s, 2, 3);
  EXPECT_EQ(sqlite_statement_text(s), std::string("sql: ") + sql +
                                          "\nsql_expanded: insert into codes(socket, code) values ('A1', 3);\n");
  // A host's value with a line break stays on the expanded text's line.
  sqlite3_bind_text(s, 1, "A1\n2", -1, SQLITE_STATIC);
  // Only parameter 1 was bound again, so parameter 2 still shows 3. No sqlite3_reset is needed in
  // between because the statement was never stepped.
  EXPECT_EQ(sqlite_statement_text(s), std::string("sql: ") + sql +
                                          "\nsql_expanded: insert into codes(socket, code) values ('A1\\n2', 3);\n");
  // A null statement gives both labels with nothing after them.
  EXPECT_EQ(sqlite_statement_text(nullptr), "sql: \nsql_expanded: \n");
}

TEST(WrapStdException, GenericBotexWithTheText) {
  const int64_t before = std::time(nullptr);
  botex e = bnw_wrap_std_exception("vector::_M_range_check", "/src/engine/bnw.cpp", 77);
  EXPECT_EQ(botex_code(e), BE_GENERIC);
  EXPECT_EQ(botex_payload(e).size(), 1u);
  EXPECT_EQ(botex_payload(e)["info"].asString(), "vector::_M_range_check");
  EXPECT_EQ(botex_file(e), "bnw.cpp");
  EXPECT_EQ(botex_line(e), 77);
  EXPECT_GE(botex_time(e), before);
  EXPECT_EQ(botex_text(e), "Found an error with message:\nvector::_M_range_check");
}

}  // namespace
