// The event journal and the waiting entries of embedded chips.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/json_utils.h"
#include "records/events.h"
#include "records/running.h"
#include "records/session.h"
#include "records/waiting_info.h"
#include "records/bnw_counter.h"
#include "records/parcel.h"
#include "records_test_util.h"

using namespace records_test;

namespace {

using journal = records;

}  // namespace

// Runs the journal fixture once for each zone name in the suite below; the parameter goes straight
// to set_tz.
class journal_times : public journal, public ::testing::WithParamInterface<const char*> {};

// The zone is set before the first row is written, so a conversion through local time would show:
// 1709294400 is 12:00:00 UTC but 21:00:00 in Tokyo. Time 0 must give the epoch's text and is not
// treated as missing.
TEST_P(journal_times, EventRowsCarryUtcTimesAndNullPayloadTexts) {
  set_tz(GetParam());
  log_event("sink exchange", "session", 0, "out'1", Json::Value(), Json::Value());
  log_event("sink exchange", "session", 1709294400, "out'1", Json::Value(), Json::Value());
  // The names when and from are SQL keywords, hence the backquotes. A default Json::Value is JSON
  // null and is expected back as the text null.
  EXPECT_EQ(query("SELECT event, type, `when`, `from`, info, environment FROM event ORDER BY rowid;"),
            (rows_t{{"sink exchange", "session", "1970-01-01 00:00:00", "out'1", "null", "null"},
                    {"sink exchange", "session", "2024-03-01 12:00:00", "out'1", "null", "null"}}));
  // log_event is given no ts, so the column has to be filled on the way into the table.
  EXPECT_EQ(query_one("SELECT count(*) FROM event WHERE ts IS NULL;"), "0");
}

INSTANTIATE_TEST_SUITE_P(zones, journal_times, ::testing::Values("UTC", "Asia/Tokyo", "America/New_York"));

TEST_F(journal, PayloadsAreCompactJsonAndTextsAreStoredUnchanged) {
  Json::Value env;
  env["settings"]["a"] = 1;
  env["config"]["b"] = "x, 'y'";
  // The quote, bracket and semicolon would end a spliced SQL literal and run the DROP. The text
  // comes back equal only if it reaches SQLite as a plain value.
  const std::string odd = "it's, \"quoted\" — ünïcode'); DROP TABLE event; --";
  log_event(odd, "session", 60, "brave", Json::Value(), env);
  EXPECT_EQ(query("SELECT event, environment FROM event;"),
            (rows_t{{odd, json_compact(env)}}));
  // A styled writer would break the nested objects over several lines; the stored form has to stay
  // on one.
  EXPECT_EQ(query_one("SELECT environment FROM event;").find('\n'), std::string::npos);
}

TEST_F(journal, RefusedEventRaises) {
  // With its table gone the insert has to fail, and the caller must see that as an exception.
  query("DROP TABLE event;");
  EXPECT_EQ(catch_botex([] { log_event("e", "session", 0, "brave", Json::Value(), Json::Value()); }).code,
            BE_SQLITE);
}

TEST_F(journal, WaitingEntriesAreMarkedDoneByEmbedAndCleared) {
  // Two rows share embed 5 and one of them has a NULL done, so marking must go by embed alone: a
  // condition such as done = 0 would skip the NULL row. The marking row is there for the last
  // check.
  query("INSERT INTO embed_waiting_info(embed, pid, done) VALUES (5, 1, 0), (5, 2, NULL), (6, 3, 0), (-1, 4, 0);"
        "INSERT INTO embed_marking_info(embed, mark, pid) VALUES (5, 'm', 1);");
  waiting_info_done(5);
  waiting_info_done(5);
  waiting_info_done(77);  // nothing carries it: no error
  EXPECT_EQ(query("SELECT embed, done FROM embed_waiting_info ORDER BY rowid;"),
            (rows_t{{"5", "1"}, {"5", "1"}, {"6", "0"}, {"-1", "0"}}));
  waiting_info_done(-1);  // a chip whose embed value was never set
  EXPECT_EQ(query_one("SELECT done FROM embed_waiting_info WHERE embed = -1;"), "1");

  waiting_info_clear();
  // Clearing empties the waiting table whatever done holds, and leaves the marking row of embed 5
  // in place.
  EXPECT_EQ(query_one("SELECT count(*) FROM embed_waiting_info;"), "0");
  EXPECT_EQ(query_one("SELECT count(*) FROM embed_marking_info;"), "1");
}

// After a failed recovery there is no connection: every record family says so instead of
// handing SQLite a null connection.
TEST(records_closed, EveryRecordFamilyRefusesWithoutAConnection) {
  env e;
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"log_event", [] { log_event("e", "session", 0, "brave", Json::Value(), Json::Value()); }},
      {"waiting_info_done", [] { waiting_info_done(1); }},
      {"waiting_info_clear", [] { waiting_info_clear(); }},
      {"running_get_int", [] { running_get_int("x", 0); }},
      {"running_persist", [] { running_set_int("x", 1), running_persist(); }},
      {"session_load", [] { session_load(1); }},
      {"sessions_get", [] { sessions_get("a", "b"); }},
      {"parcel_init_next_id", [] { parcel_init_next_id(); }},
      {"parcel_persist_all", [] { CParcel p; parcel_persist_all(); }},
      {"counter_hourly_json_at", [] { counter_hourly_json_at(boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1))); }},
  };
  // The name is streamed into both checks because the failing line is the same for every
  // operation.
  for (const auto& [name, op] : ops) {
    auto r = catch_botex(op);
    EXPECT_EQ(r.code, BE_SQLITE) << name;
    EXPECT_EQ(r.info, "records database not open") << name;
  }
  // The request is well formed, so the refusal comes from the closed database and not from
  // parsing. A refused session must not be left behind as the current one.
  Json::Value req;
  ASSERT_TRUE(json_parse(R"({"name": "s", "info": null, "qty": 1})", req));
  EXPECT_EQ(catch_botex([&] { session_new(req); }).info, "records database not open");
  EXPECT_FALSE(session_current());
}
