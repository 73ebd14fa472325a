// Sessions: the current session, its checks, its row in session9 and the top-100 query.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/production_state.h"
#include "records/record_signals.h"
#include "records/session.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "support/wait.h"
#include "records_test_util.h"

using namespace records_test;

namespace {

using sessions = records;

std::string sql_text(const std::string& s) { return "'" + s + "'"; }

// One socket's result code booked as a device books its sockets.
bool book_one(int64_t sid, const std::string& device, const std::string& socket, int code) {
  // The two flags passed to the callback are ignored. In the cases below the result tells whether
  // a run holds the current session, not which session received the code.
  return session_book_socket_codes(sid, [&](const session_count_code& count, bool, bool) { count(device, socket, code); });
}

}  // namespace

TEST_F(sessions, NewSessionChecksItsRequestInOrder) {
  // The checks run as name, info, quantity, id. A null info counts as present, while a bare
  // quantity must be an integer that fits 32 bits, so 3000000000 is refused. An unknown id is
  // refused even when the name matches a stored session.
  const struct {
    const char* request;
    const char* info;
  } cases[] = {
      {"[]", "Need name to create session!"},
      {R"({"info": {}, "qty": 1})", "Need name to create session!"},
      {R"({"name": 5, "info": {}, "qty": 1})", "Need name to create session!"},
      {R"({"name": "s", "qty": 1})", "Need info to create session!"},
      {R"({"name": "s", "info": null})", "Need quantity to create session!"},
      {R"({"name": "s", "info": null, "qty": "5"})", "Need quantity to create session!"},
      {R"({"name": "s", "info": null, "qty": 3000000000})", "Need quantity to create session!"},
      {R"({"name": "s", "info": null, "qty": 1.5})", "Need quantity to create session!"},
      {R"({"name": "current", "info": null, "qty": 1, "id": 999})", "No session with this id!"},
      {R"({"name": "s", "info": null, "qty": 1, "id": 999})", "No session with this id!"},
  };
  // Gives the first refusal a current session to clear; the later cases start with none.
  session_new(parse_json(R"({"name": "current", "info": {}, "qty": 1})"));
  for (const auto& c : cases) {
    auto r = catch_botex([&] { session_new(parse_json(c.request)); });
    EXPECT_TRUE(r.thrown) << c.request;
    EXPECT_EQ(r.code, BE_GENERIC) << c.request;
    EXPECT_EQ(r.info, c.info) << c.request;
    EXPECT_FALSE(session_current()) << "a refused request leaves no current session: " << c.request;
  }
  // The refused requests added no row and left the remembered id at the one good session.
  EXPECT_EQ(query_one("SELECT count(*) FROM session9;"), "1");
  EXPECT_EQ(settings_get_int("last_session_id", -1), 1);
}

TEST_F(sessions, IdNamingAnExistingRowUpdatesThatRow) {
  const int64_t first = session_new(parse_json(R"({"name": "first", "info": null, "qty": 1})"));
  // Moves the current session and the remembered id on to 2, so going back to 1 below is a visible
  // change.
  session_new(parse_json(R"({"name": "second", "info": null, "qty": 1})"));
  EXPECT_EQ(session_new(parse_json(R"({"name": "first", "info": null, "qty": 7, "id": 1})")), first);
  EXPECT_EQ(settings_get_int("last_session_id", -1), first);
  EXPECT_EQ(query_one("SELECT qty FROM session9 WHERE rowid = 1;"), "{\"ctrl\":0,\"qty\":7}");
}

TEST_F(sessions, NewSessionStoresItsRowRemembersItAndSignals) {
  int signalled = 0;
  // The slot refers to a local counter, so it has to be disconnected before the test returns; a
  // later session_new would otherwise call into a dead variable.
  auto conn = sig_new_session.connect([&] { ++signalled; });
  const int64_t id = session_new(parse_json(R"({"name": "run1", "info": null, "qty": 5, "jid": 3, "pid": 4})"));
  conn.disconnect();

  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(std::to_string(id), query_one("SELECT rowid FROM session9 WHERE name = 'run1';"));
  EXPECT_EQ(settings_get_int("last_session_id", -1), id);
  auto row = query("SELECT info, qty, counter, pass, fail, used, jid, pid FROM session9;");
  ASSERT_EQ(row.size(), 1u);
  // A missing value would read as "<null>" here, so "null" is JSON text stored for info and
  // counter. The bare quantity 5 is stored in its object form, with ctrl 0.
  EXPECT_EQ(row[0], (std::vector<std::string>{"null", R"({"ctrl":0,"qty":5})", "null", "0", "0", "0", "3", "4"}));

  auto cur = session_current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->rowid, id);
  EXPECT_EQ(cur->qty.qty, 5);
  EXPECT_EQ(cur->qty.ctrl, QTY_PASS);
  EXPECT_TRUE(cur->info.isNull());
}

TEST_F(sessions, QuantityObjectKeepsItsFullWidth) {
  // The object form accepts more than the bare number does. 5000000000 is above 2^32 and would
  // shrink to 705032704 if any step kept only 32 bits, so the row, the JSON form and a reload are
  // each checked.
  session_new(parse_json(R"({"name": "big", "info": {"io": "Tray-to-Tray"}, "qty": {"qty": 5000000000, "ctrl": 2}})"));
  EXPECT_EQ(query_one("SELECT qty FROM session9;"), R"({"ctrl":2,"qty":5000000000})");
  EXPECT_EQ(query_one("SELECT info FROM session9;"), R"({"io":"Tray-to-Tray"})");
  auto j = session_this_json();
  EXPECT_EQ(j["qty"]["qty"].asInt64(), 5000000000);
  EXPECT_EQ(j["qty"]["ctrl"].asInt(), 2);
  auto loaded = session_load(session_current()->rowid);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->qty.qty, 5000000000);
}

TEST_F(sessions, ReopeningANameKeepsItsCountsAndRow) {
  const int64_t id = session_new(parse_json(R"({"name": "same", "info": null, "qty": 5, "jid": 3})"));
  session_pass_incr();
  session_pass_incr();
  session_fail_incr();
  session_used_incr(10);
  // A negative step is allowed: 10 - 3 leaves 7.
  session_used_incr(-3);
  session_device_socket_code("D", "S", 0);
  session_device_socket_code("D", "S", 0);
  session_device_socket_code("E", "T", 7);
  // Writes the counts to the row. The next session_new takes them from there, so anything counted
  // after this point is dropped.
  session_sync();
  session_pass_incr();  // not synced: lost when the session is made again

  // No id is given; the name alone finds the existing row. The quantity and info are replaced
  // while the counts are kept.
  const int64_t again = session_new(parse_json(R"({"name": "same", "info": {"k": 1}, "qty": 9, "jid": 8})"));
  EXPECT_EQ(again, id);
  EXPECT_EQ(query_one("SELECT count(*) FROM session9;"), "1");
  auto cur = session_current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->pass, 2);
  EXPECT_EQ(cur->fail, 1);
  EXPECT_EQ(cur->used, 7);
  EXPECT_EQ(cur->qty.qty, 9);
  EXPECT_EQ(cur->jid, 8);  // merged in memory only
  // "any" adds up each code over all devices and sockets: code 0 came twice from D and code 7 once
  // from E.
  EXPECT_EQ(json_compact(cur->counter), R"({"D":{"S":{"0":2}},"E":{"T":{"7":1}},"any":{"0":2,"7":1}})");
  // The row keeps jid 3 although the session in memory now has 8; the quantity and info did reach
  // it.
  auto row = query("SELECT pass, fail, used, qty, info, jid, counter FROM session9;");
  EXPECT_EQ(row[0], (std::vector<std::string>{"2", "1", "7", R"({"ctrl":0,"qty":9})", R"({"k":1})", "3",
                                              R"({"D":{"S":{"0":2}},"E":{"T":{"7":1}},"any":{"0":2,"7":1}})"}));
}

TEST_F(sessions, OperationsWithoutACurrentSessionDoNothing) {
  session_start();
  session_stop();
  session_sync();
  session_pass_incr();
  session_fail_incr();
  session_used_incr(1);
  session_device_socket_code("D", "S", 1);
  EXPECT_FALSE(session_current());
  EXPECT_TRUE(session_this_json().isNull());

  // The second half starts from a real session, to show that after a reset a count neither revives
  // it nor reaches its row.
  session_new(parse_json(R"({"name": "s", "info": null, "qty": 1})"));
  session_reset();
  session_pass_incr();
  EXPECT_FALSE(session_current());
  EXPECT_EQ(query_one("SELECT pass FROM session9;"), "0");
}

TEST_F(sessions, OpenReadsTheLastSessionId) {
  EXPECT_FALSE(session_open());  // nothing stored

  // An id that matches no row must fail like no id at all, and leave nothing current.
  settings_put_int("last_session_id", 42);
  EXPECT_FALSE(session_open());
  EXPECT_FALSE(session_current());

  const int64_t id = session_new(parse_json(R"({"name": "kept", "info": null, "qty": 1})"));
  session_pass_incr();
  // The run still holds this session, so without the sync the pass would exist only in memory and
  // be lost by the reset.
  session_sync();
  session_reset();
  auto opened = session_open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, id);
  EXPECT_EQ(session_current()->pass, 1);
}

TEST_F(sessions, DatabaseFailureInsideNewLeavesNoCurrentSession) {
  session_new(parse_json(R"({"name": "before", "info": null, "qty": 1})"));
  const int64_t before = settings_get_int("last_session_id", -1);
  // "after" is a new name and needs an insert, so the trigger makes session_new fail partway, once
  // the request itself has been accepted.
  query("CREATE TRIGGER refuse BEFORE INSERT ON session9 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  int signalled = 0;
  auto conn = sig_new_session.connect([&] { ++signalled; });

  auto r = catch_botex([] { session_new(parse_json(R"({"name": "after", "info": null, "qty": 1})")); });
  conn.disconnect();
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_NE(r.info.find("refused"), std::string::npos);
  EXPECT_FALSE(session_current());
  // The remembered id and the signal must follow a successful row write; otherwise the settings
  // would point to a session that was never stored.
  EXPECT_EQ(settings_get_int("last_session_id", -1), before);
  EXPECT_EQ(signalled, 0);
}

TEST_F(sessions, JsonFormAndItsReadBack) {
  session_info_t r = session_info_from_json(parse_json(
      R"({"id": 12, "name": "n", "info": "text", "qty": {"qty": 3}, "pass": 4, "fail": 5, "used": 6,
          "start_at": "2024-03-01 12:00:00", "stop_at": "2024-03-01 13:00:00", "jid": 7, "pid": 8, "counter": {"x": 1}})"));
  EXPECT_EQ(r.rowid, 12);
  EXPECT_TRUE(r.info.isNull());     // only an object is taken
  EXPECT_TRUE(r.counter.isNull());  // never read from JSON
  auto j = session_to_json(r);
  // Both times appear as text and as seconds since 1970 in UTC: 12:00:00 is 1709294400 and one
  // hour later is 1709298000. The quantity came without ctrl and gets 0.
  EXPECT_EQ(json_compact(j),
            R"({"counter":null,"fail":5,"info":null,"jid":7,"name":"n","pass":4,"pid":8,"qty":{"ctrl":0,"qty":3},)"
            R"("rowid":12,"start_at":"2024-03-01 12:00:00","start_at_t":1709294400,"stop_at":"2024-03-01 13:00:00",)"
            R"("stop_at_t":1709298000,"used":6})");
  // The id is written as "rowid" but read from "id", so a session that goes through its own JSON
  // form loses its id and comes back with -1.
  EXPECT_EQ(session_info_from_json(j).rowid, -1);  // "rowid" is not read back

  session_info_t defaults = session_info_from_json(Json::Value(Json::objectValue));
  EXPECT_EQ(defaults.rowid, -1);
  EXPECT_EQ(defaults.jid, 0);
  EXPECT_EQ(defaults.pid, 0);
  // Without a start time the field is not left at 0; the bound lies in November 2023.
  EXPECT_GT(defaults.start_at, 1700000000);
}

class session_times : public sessions, public ::testing::WithParamInterface<const char*> {};

TEST_P(session_times, TimesAreStoredAndReadAsUtcWhateverTheZone) {
  // Set before any session time is parsed or formatted, so a conversion using local time would
  // show.
  set_tz(GetParam());
  session_new(parse_json(R"({"name": "t", "info": null, "qty": 1, "start_at": "2024-03-01 12:00:00",
                       "stop_at": "2024-03-01 12:30:00"})"));
  session_sync();
  auto row = query("SELECT start_at, stop_at FROM session9;");
  EXPECT_EQ(row[0][0], "2024-03-01 12:00:00");
  EXPECT_EQ(row[0][1], "2024-03-01 12:30:00");
  auto loaded = session_load(session_current()->rowid);
  ASSERT_TRUE(loaded);
  // The stored text alone could hide two local conversions that cancel out, so the number is
  // checked as well. Read as Tokyo time, nine hours ahead, 12:00 would give 1709262000.
  EXPECT_EQ(loaded->start_at, 1709294400);
  EXPECT_EQ(loaded->stop_at, 1709294400 + 1800);

  const int64_t before = session_current()->start_at;
  // Starting replaces the start time given in the request with the present one.
  session_start();
  session_stop();
  session_sync();
  EXPECT_GT(session_current()->start_at, before);
  // The clock is read in UTC whatever the zone, and stored as its UTC text.
  const int64_t now = session_current()->start_at;
  // One minute allows for a slow test yet is far smaller than the offset of either non-UTC zone,
  // which is a matter of hours.
  EXPECT_LT(std::llabs(now - static_cast<int64_t>(std::time(nullptr))), 60);
  EXPECT_EQ(query_one("SELECT start_at FROM session9;"), utc_time_text(now));
}

// One zone lies east of UTC and one west, so a wrong offset would show in either direction.
INSTANTIATE_TEST_SUITE_P(zones, session_times, ::testing::Values("UTC", "Asia/Tokyo", "America/New_York"));

TEST_F(sessions, TopSessionsAreTheBusiestHundredNewestFirstWithBothTimesInRange) {
  // No match gives an empty array, not null.
  EXPECT_EQ(json_compact(sessions_get("2024-01-01 00:00:00", "2024-12-31 23:59:59")), "[]");

  // 105 sessions in range, pass+fail = rowid, so the five oldest are the least busy.
  std::string script = "BEGIN;";
  // The table is empty, so the rowids run from 1 to 105 and equal the pass counts. One transaction
  // around the inserts avoids a commit for each row.
  for (int i = 1; i <= 105; ++i)
    script += "INSERT INTO session9(name, info, qty, pass, fail, start_at, stop_at) VALUES (" +
              sql_text("s" + std::to_string(i)) + ", 'null', '0', " + std::to_string(i) +
              ", 0, '2024-05-01 10:00:00', '2024-05-01 11:00:00');";
  query(script + "COMMIT;");
  // Busier than any, but stops outside the range.
  query("INSERT INTO session9(name, info, qty, pass, fail, start_at, stop_at) VALUES "
        "('late', 'null', '0', 1000, 1000, '2024-12-31 23:00:00', '2025-01-01 01:00:00');");
  // Both bounds are inclusive.
  query("INSERT INTO session9(name, info, qty, pass, fail, start_at, stop_at) VALUES "
        "('edge', 'null', '0', 500, 0, '2024-01-01 00:00:00', '2024-12-31 23:59:59');");

  log_capture log;
  // 106 sessions are in range: these 105 and "edge". "edge" takes one of the hundred places with
  // its 500, leaving 99 for rowids 105 down to 7, so 1 to 6 drop out.
  auto list = sessions_get("2024-01-01 00:00:00", "2024-12-31 23:59:59");
  ASSERT_EQ(list.size(), 100u);
  // "edge" has the earliest start but the highest rowid in range, so newest does not mean the
  // latest start time.
  EXPECT_EQ(list[0]["name"].asString(), "edge");
  EXPECT_EQ(list[1]["rowid"].asInt64(), 105);
  EXPECT_EQ(list[99]["rowid"].asInt64(), 7);
  // Entry 0 was checked above. The other 99 fall strictly from 105 to 7, which spans exactly 99
  // ids, so none can be missing or repeated.
  for (Json::ArrayIndex i = 1; i + 1 < list.size(); ++i)
    EXPECT_GT(list[i]["rowid"].asInt64(), list[i + 1]["rowid"].asInt64());
  EXPECT_TRUE(log.contains("sessions: "));

  EXPECT_TRUE(session_json_by_rowid(9999).isNull());
  // Session 3 is too quiet for the list but can still be fetched by its id.
  EXPECT_EQ(session_json_by_rowid(3)["pass"].asInt64(), 3);
}

TEST_F(sessions, BadJsonInAStoredRowReadsAsNull) {
  query("INSERT INTO session9(name, info, qty, counter, pass) VALUES ('b', '{oops', '7', 'nope', 2);");
  log_capture log;
  // Unreadable JSON in two columns does not fail the load; the remaining columns are still read.
  auto r = session_load(1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->info.isNull());
  EXPECT_TRUE(r->counter.isNull());
  EXPECT_EQ(r->qty.qty, 7);  // a plain stored integer is a quantity too
  EXPECT_EQ(r->pass, 2);
  bool fatal = false;
  // The records are searched one by one because the severity has to match as well as the text.
  for (const auto& rec : log.records())
    if (rec.severity == klog::fatal && rec.message.find("bad json: {oops [ ") != std::string::npos) fatal = true;
  EXPECT_TRUE(fatal);
}

// A run holds the session it made until session_stop: its counts stay in memory for the run's
// end to write. Counts no run holds are written as they come, and a result of a programming run
// that started under an earlier session goes into that session's row.
TEST_F(sessions, CountsNoRunHoldsAreWrittenAtOnceAndResultsReachTheSessionTheyStartedUnder) {
  // The row is read straight from the file. at(0) throws if the session is not stored, so the test
  // fails there instead of reading past the end.
  const auto row = [](int64_t id) {
    return query("SELECT pass, fail, counter FROM session9 WHERE rowid = " + std::to_string(id) + ";").at(0);
  };
  const int64_t first = session_new(parse_json(R"({"name": "first", "info": null, "qty": 1})"));
  session_pass_incr();
  EXPECT_TRUE(book_one(first, "A1", "S1", 0));
  EXPECT_EQ(row(first), (std::vector<std::string>{"0", "0", "null"})) << "held by its run";

  // Stopping writes what the run held, here one pass and code 0. From then on each count goes
  // straight to the row, which is how code 3 and the fail get there without a sync.
  session_stop();
  EXPECT_FALSE(book_one(first, "A1", "S1", 3));
  session_fail_incr();
  EXPECT_EQ(row(first), (std::vector<std::string>{"1", "1", R"({"A1":{"S1":{"0":1,"3":1}},"any":{"0":1,"3":1}})"}));

  const int64_t second = session_new(parse_json(R"({"name": "second", "info": null, "qty": 1})"));
  // The code goes into the row of "first" at once, while the result is true because a run holds
  // "second".
  EXPECT_TRUE(book_one(first, "A1", "S2", 5));
  EXPECT_EQ(row(first)[2], R"({"A1":{"S1":{"0":1,"3":1},"S2":{"5":1}},"any":{"0":1,"3":1,"5":1}})");
  EXPECT_TRUE(session_current()->counter.isNull()) << "the current session did not start it";
  // An id of -1 books to the current session. A run holds it, so the row stays untouched.
  EXPECT_TRUE(book_one(-1, "B1", "S1", 0));
  EXPECT_EQ(row(second)[2], "null");

  // After a reset nothing is current (what the holder had not written is gone); reopened at
  // start-up, the session is no run's.
  session_reset();
  EXPECT_FALSE(book_one(second, "B1", "S1", 0));
  // Code 0 stands at 1, not 2: the one booked through -1 was only in memory and went with the
  // reset.
  EXPECT_EQ(row(second)[2], R"({"B1":{"S1":{"0":1}},"any":{"0":1}})");
  ASSERT_TRUE(session_open());
  session_pass_incr();
  // Added to the stored 1, this makes 2 and is written at once, since a session reopened by
  // session_open has no run holding it.
  EXPECT_FALSE(book_one(-1, "B1", "S1", 0));
  EXPECT_EQ(row(second), (std::vector<std::string>{"1", "0", R"({"B1":{"S1":{"0":2}},"any":{"0":2}})"}));

  // Results for a session that is no longer stored count nowhere, with an error in the log.
  log_capture log;
  EXPECT_FALSE(book_one(99, "B1", "S1", 0));
  EXPECT_TRUE(log.contains("session 99 is gone"));
}

// Devices book results of runs that started under an earlier session at once, from their own
// threads: none is lost.
TEST_F(sessions, ResultsForAnEarlierSessionFromManyThreadsAreAllStored) {
  const int64_t first = session_new(parse_json(R"({"name": "first", "info": null, "qty": 1})"));
  // Makes "first" an earlier session, so each result has to update its stored row instead of the
  // counter in memory.
  session_new(parse_json(R"({"name": "second", "info": null, "qty": 1})"));
  std::vector<std::thread> devices;
  for (const char* device : {"A1", "A2", "B1", "B2"})
    devices.emplace_back([device, first] {
      // i runs from 0 to 24, so each device books code 0 thirteen times and code 1 twelve times.
      for (int i = 0; i < 25; ++i) book_one(first, device, "S1", i % 2);
    });
  for (auto& d : devices) d.join();
  // Four devices give 4 * 13 = 52 and 4 * 12 = 48. All threads add to "any", so two overlapping
  // updates of the row would leave the sum below 100.
  EXPECT_EQ(json_compact(session_load(first)->counter["any"]), R"({"0":52,"1":48})");
}

// A count in a session no run holds is made at once, in the session current then; only its
// write waits for the writer. A new session made while the writer is busy comes after it:
// the count is the stopped session's, and it reaches that session's row.
TEST_F(sessions, ACountWaitingForTheWriterStaysInTheSessionCurrentWhenItWasMade) {
  const int64_t first = session_new(parse_json(R"({"name": "first", "info": null, "qty": 1})"));
  // After the stop no run holds the session, so the pass below has to be written at once and meets
  // the lock.
  session_stop();
  std::atomic<pid_t> counter_tid{0}, maker_tid{0};
  std::atomic<bool> made{false};
  // Declared outside the block so that the threads outlive the lock and can be joined after it is
  // released.
  std::thread counting, making;
  {
    // A save under way.
    const auto writer = production_rows_lock();
    counting = std::thread([&] {
      counter_tid = this_thread_tid();
      session_pass_incr();
    });
    // A sleeping thread is taken to have made its count and to be waiting for the lock. Only then
    // may the new session be started, or the order under test would not be certain.
    EXPECT_TRUE(eventually([&] { return counter_tid != 0 && thread_asleep(counter_tid); }));
    making = std::thread([&] {
      maker_tid = this_thread_tid();
      session_new(parse_json(R"({"name": "second", "info": null, "qty": 1})"));
      made = true;
    });
    // session_new may either finish or block on the lock; both are accepted, and the checks after
    // the joins hold for either.
    EXPECT_TRUE(eventually([&] { return made || (maker_tid != 0 && thread_asleep(maker_tid)); }));
  }
  // Joining inside the block would hang, because the counting thread cannot finish while the lock
  // is held.
  counting.join();
  making.join();
  const auto second = session_current();
  ASSERT_TRUE(second);
  EXPECT_NE(second->rowid, first);
  EXPECT_EQ(second->pass, 0);
  EXPECT_EQ(session_load(first)->pass, 1);
  // Together with the two checks above, this shows the pass was counted once, neither lost nor
  // booked to both sessions.
  EXPECT_EQ(query_one("SELECT sum(pass) FROM session9;"), "1");
}
