// Projects and jobs share their record, storage and current-unit behaviour; each test
// here runs for both families.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/job.h"
#include "records/project.h"
#include "records/record_signals.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "records_test_util.h"

using namespace records_test;

namespace {

// Each test body is written once against these slots, and a family fills them with its own free
// functions. The initialisers are positional, so their order must follow the field order. start,
// stop, sync, pass_incr, fail_incr and reset share one type, so swapping two of them in a family
// still compiles and only shows up as a failing test.
struct family {
  std::string name;
  std::string table;
  // Settings key under which make leaves the new rowid and from which open finds the unit again.
  std::string last_key;
  std::function<int64_t(const Json::Value&)> make;
  std::function<std::optional<unit_info_t>()> current;
  std::function<std::optional<int64_t>()> open;
  std::function<std::optional<unit_info_t>(int64_t)> load;
  std::function<void(const unit_info_t&)> insert;
  std::function<Json::Value(const std::string&, const std::string&)> get;
  std::function<Json::Value(int64_t)> json_by_rowid;
  std::function<Json::Value()> this_json;
  std::function<void()> start, stop, sync, pass_incr, fail_incr, reset;
  std::function<void(int32_t)> used_incr;
  std::function<void(const std::string&, const std::string&, int32_t)> code;
  // A pointer, because a boost signal cannot be copied while a family is copied into the fixture.
  boost::signals2::signal<void()>* signal;
  // True when a refused request leaves the earlier unit current. Projects keep the default, and
  // job_family sets it with its last initialiser.
  bool refusal_keeps_current = false;
};

// Copies the unit_info_t part out of a project or job record, so both families return one type to
// the tests. An empty optional stays empty, which keeps "no such unit" distinguishable from a
// blank one.
template <class T>
std::optional<unit_info_t> base(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<const unit_info_t&>(*v);
}

// Lambdas wrap just the functions that deal in project_info_t, converting to and from unit_info_t.
// The rest already have the slot's signature and go in as they are.
family project_family() {
  return {"project",
          "project9",
          "last_project_id",
          project_new,
          [] { return base(project_current()); },
          project_open,
          [](int64_t id) { return base(project_load(id)); },
          [](const unit_info_t& r) { project_insert(project_info_t{r}); },
          projects_get,
          project_json_by_rowid,
          project_this_json,
          project_start,
          project_stop,
          project_sync,
          project_pass_incr,
          project_fail_incr,
          project_reset,
          project_used_incr,
          project_device_socket_code,
          &sig_new_project};
}

// Must list its entries in the same order as project_family. The extra true at the end is
// refusal_keeps_current.
family job_family() {
  return {"job",
          "job9",
          "last_job_id",
          job_new,
          [] { return base(job_current()); },
          job_open,
          [](int64_t id) { return base(job_load(id)); },
          [](const unit_info_t& r) { job_insert(job_info_t{r}); },
          jobs_get,
          job_json_by_rowid,
          job_this_json,
          job_start,
          job_stop,
          job_sync,
          job_pass_incr,
          job_fail_incr,
          job_reset,
          job_used_incr,
          job_device_socket_code,
          &sig_new_job,
          true};
}

// Fixture for both families; the test parameter picks which one. Several tests expect the first
// stored row to have rowid 1, so they depend on starting with empty tables.
class units : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_s_init();
    // Any parameter other than "project" selects jobs, so a third family would need its own branch
    // here.
    f = GetParam() == "project" ? project_family() : job_family();
    connection = f.signal->connect([this] { ++signals; });
  }
  // The slot captures this, and the signal outlives the fixture. A plain boost connection does not
  // disconnect when destroyed, so without this call a later test's signal would write into a dead
  // object.
  void TearDown() override { connection.disconnect(); }

  // Reads one stored value as text, straight from the table and past the current unit in memory.
  // For projects, column("qty", 1) runs SELECT qty FROM project9 WHERE rowid=1;.
  std::string column(const std::string& col, int64_t rowid) {
    return query_one("SELECT " + col + " FROM " + f.table + " WHERE rowid=" + std::to_string(rowid) + ";");
  }
  std::string count() { return query_one("SELECT count(*) FROM " + f.table + ";"); }
  // The refusal text for a missing or unusable field: need("name") gives "Need name to create
  // project!" for projects.
  std::string need(const std::string& what) { return "Need " + what + " to create " + f.name + "!"; }

  env e;
  family f;
  int signals = 0;
  boost::signals2::connection connection;
};

}  // namespace

TEST_P(units, NewUnitIsStoredMadeCurrentAndRemembered) {
  // The clock is read on both sides of make, so the start time can be checked as a range instead
  // of an exact second.
  const int64_t before = info_now();
  const int64_t rowid = f.make(parse_json(R"({"name": "P1", "info": {}, "qty": 100})"));
  const int64_t after = info_now();
  EXPECT_EQ(rowid, 1);
  EXPECT_EQ(count(), "1");
  // A bare number is stored in the object form with ctrl 0. The keys come out in alphabetical
  // order, which is why the text can be compared directly.
  EXPECT_EQ(column("qty", rowid), "{\"ctrl\":0,\"qty\":100}");
  EXPECT_EQ(column("counter", rowid), "null");
  EXPECT_EQ(column("info", rowid), "{}");
  EXPECT_EQ(settings_get_int(f.last_key, -1), rowid);
  EXPECT_EQ(signals, 1);

  auto cur = f.current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->rowid, rowid);
  EXPECT_EQ(cur->qty.qty, 100);
  EXPECT_EQ(cur->qty.ctrl, QTY_PASS);
  EXPECT_EQ(cur->pass + cur->fail + cur->used, 0);
  EXPECT_TRUE(cur->counter.isNull());
  EXPECT_GE(cur->start_at, before);
  EXPECT_LE(cur->start_at, after);
  EXPECT_EQ(cur->start_at, cur->stop_at);
  EXPECT_EQ(f.this_json()["rowid"].asInt64(), rowid);
}

TEST_P(units, CountsReachTheTableOnlyAtSyncAndSurviveAReopenByName) {
  const int64_t rowid = f.make(parse_json(R"({"name": "P1", "info": {"site": "x"}, "qty": 100})"));
  f.pass_incr();
  f.pass_incr();
  f.fail_incr();
  f.used_incr(30);
  // Two results of code 0 and one of code 24 for the same socket. Each call counts twice in the
  // breakdown: under its own "A"/"1" path and under "any", the total over all sockets.
  f.code("A", "1", 0);
  f.code("A", "1", 0);
  f.code("A", "1", 24);
  // Counting changes the current unit in memory; the row still has its first value until sync.
  EXPECT_EQ(column("pass", rowid), "0");
  f.sync();
  EXPECT_EQ(column("pass", rowid), "2");
  EXPECT_EQ(column("fail", rowid), "1");
  EXPECT_EQ(column("used", rowid), "30");
  EXPECT_EQ(column("counter", rowid), "{\"A\":{\"1\":{\"0\":2,\"24\":1}},\"any\":{\"0\":2,\"24\":1}}");

  // Drops the current unit, so the make below has to take its counts from the row and not from
  // memory.
  f.reset();
  EXPECT_FALSE(f.current());
  // A known name reopens its row instead of adding one: the rowid and counts stay, while the
  // request's quantity replaces the stored one, here 100 by 50 and ctrl 0 by 2.
  EXPECT_EQ(f.make(parse_json(R"({"name": "P1", "info": "text", "qty": {"qty": 50, "ctrl": 2}})")), rowid);
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(column("qty", rowid), "{\"ctrl\":2,\"qty\":50}");
  EXPECT_EQ(column("info", rowid), "{\"site\":\"x\"}");  // a text info does not replace it
  auto cur = f.current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->pass, 2);
  EXPECT_EQ(cur->fail, 1);
  EXPECT_EQ(cur->used, 30);
  EXPECT_EQ(cur->counter["any"]["24"].asInt64(), 1);
  // Reopening by name signals just as creating does, hence one for each of the two make calls.
  EXPECT_EQ(signals, 2);
}

// A project is emptied before its request is checked; a job stays current.
TEST_P(units, RejectedRequestsTouchNothingButTheProjectsCurrentUnit) {
  f.make(parse_json(R"({"name": "keep", "info": {}, "qty": 1})"));
  const int64_t remembered = settings_get_int(f.last_key, -1);
  struct row {
    const char* request;
    std::string expected;
  };
  // The rows show the order of the checks: name, then info, then quantity, then id. A null info
  // passes its check and fails on the missing quantity. A bare quantity must be a whole number in
  // 32-bit range, so 3000000000 is refused here although the object form accepts it.
  const row rows[] = {
      {R"({})", need("name")},
      {R"({"name": 5, "info": {}, "qty": 1})", need("name")},
      {R"(["name"])", need("name")},
      {R"({"name": "N"})", need("info")},
      {R"({"name": "N", "info": null})", need("quantity")},
      {R"({"name": "N", "info": {}, "qty": "100"})", need("quantity")},
      {R"({"name": "N", "info": {}, "qty": 3000000000})", need("quantity")},
      {R"({"name": "N", "info": {}, "qty": 1.5})", need("quantity")},
      // An id that names no row: neither the unit of that name nor a new one is written.
      {R"({"name": "keep", "info": {}, "qty": 1, "id": 999})", "No " + f.name + " with this id!"},
      {R"({"name": "N", "info": {}, "qty": 1, "id": 999})", "No " + f.name + " with this id!"},
  };
  for (const auto& r : rows) {
    // Makes "keep" current again before each request, since a refused project request has left
    // none. It reopens the same row, so the count stays 1.
    f.make(parse_json(R"({"name": "keep", "info": {}, "qty": 1})"));
    ASSERT_TRUE(f.current());
    auto raised = catch_botex([&] { f.make(parse_json(r.request)); });
    EXPECT_EQ(raised.code, BE_GENERIC) << r.request;
    EXPECT_EQ(raised.info, r.expected) << r.request;
    const auto current = f.current();
    EXPECT_EQ(current.has_value(), f.refusal_keeps_current) << r.request;
    if (current) EXPECT_EQ(current->name, "keep") << r.request;
  }
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(settings_get_int(f.last_key, -1), remembered);
  // One signal from the make before the loop and one from the make that opens each pass, 1 + 10 =
  // 11. The refused requests add none.
  EXPECT_EQ(signals, 1 + static_cast<int>(std::size(rows)));
}

TEST_P(units, ObjectQuantityAndTextInfoAreStoredAsGiven) {
  // Inside an object the quantity may exceed 32 bits, and a missing ctrl becomes 0. With no
  // earlier row to keep an info from, a text info is stored as null.
  const int64_t rowid = f.make(parse_json(R"({"name": "big", "info": "text", "qty": {"qty": 3000000000}})"));
  EXPECT_EQ(column("qty", rowid), "{\"ctrl\":0,\"qty\":3000000000}");
  EXPECT_EQ(column("info", rowid), "null");
  auto loaded = f.load(rowid);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->qty.qty, 3000000000LL);
  EXPECT_TRUE(loaded->info.isNull());
}

TEST_P(units, OperationsOnTheCurrentUnitAreSilentWithoutOne) {
  f.make(parse_json(R"({"name": "P1", "info": {}, "qty": 1})"));
  f.reset();
  // The whole table is compared before and after, so a write to any column of any row would show.
  const auto before = query("SELECT * FROM " + f.table + ";");
  EXPECT_NO_THROW({
    f.start();
    f.stop();
    f.pass_incr();
    f.fail_incr();
    f.used_incr(1);
    f.code("A", "1", 0);
    f.sync();
  });
  EXPECT_FALSE(f.current());
  EXPECT_TRUE(f.this_json().isNull());
  EXPECT_EQ(query("SELECT * FROM " + f.table + ";"), before);
}

TEST_P(units, DatabaseFailureInsideNewLeavesNoHalfBuiltUnit) {
  // INSERT fails while a new row is being made, UPDATE while a known name is being reopened. The
  // UPDATE pass therefore needs its row in place before the trigger exists.
  for (const char* when : {"INSERT", "UPDATE"}) {
    f.reset();
    if (std::string(when) == "UPDATE") f.make(parse_json(R"({"name": "P1", "info": {}, "qty": 1})"));
    const int64_t remembered = settings_get_int(f.last_key, -1);
    const int before_signals = signals;
    query(std::string("CREATE TRIGGER refuse BEFORE ") + when + " ON " + f.table +
          " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // In the UPDATE pass P1 is current when this fails, and afterwards neither family has a
    // current unit. That differs from a refused request, which leaves a job current.
    auto raised = catch_botex([&] { f.make(parse_json(R"({"name": "P1", "info": {}, "qty": 5})")); });
    // Dropped before the next pass, which has to insert its own row and create a trigger of the
    // same name.
    query("DROP TRIGGER refuse;");
    EXPECT_EQ(raised.code, BE_SQLITE) << when;
    EXPECT_THAT(raised.info, ::testing::HasSubstr("refused")) << when;
    EXPECT_FALSE(f.current()) << when;
    EXPECT_EQ(settings_get_int(f.last_key, -1), remembered) << when;
    EXPECT_EQ(signals, before_signals) << when;
    f.pass_incr();  // no current unit to swallow the count
    EXPECT_FALSE(f.current()) << when;
  }
}

TEST_P(units, OpenReopensTheLastUnitIfItsRowExists) {
  EXPECT_FALSE(f.open());  // setting unset
  EXPECT_FALSE(f.current());

  const int64_t rowid = f.make(parse_json(R"({"name": "P1", "info": {"a": 1}, "qty": 7})"));
  f.pass_incr();
  f.sync();
  f.reset();
  // reset forgets the current unit but not the remembered rowid, so open can still find the row.
  EXPECT_EQ(f.open(), rowid);
  auto cur = f.current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->name, "P1");
  EXPECT_EQ(cur->pass, 1);
  EXPECT_EQ(cur->qty.qty, 7);

  // The remembered rowid now names a deleted row: open has to report nothing and leave no current
  // unit.
  query("DELETE FROM " + f.table + ";");
  EXPECT_FALSE(f.open());
  EXPECT_FALSE(f.current());
  settings_put_int(f.last_key, -5);
  EXPECT_FALSE(f.open());
}

TEST_P(units, StoredRowsReadBackWhateverTheZoneAndDespiteBadJson) {
  scoped_env env;
  set_tz("America/New_York");
  unit_info_t r;
  r.name = "T";
  // 86400 is exactly one day after the epoch and 90000 one hour later, so the UTC texts are easy
  // to verify. Local New York time would still show the evening of January 1.
  r.start_at = 86400;
  r.stop_at = 90000;
  r.counter = parse_json(R"({"any": {"0": 1}})");
  f.insert(r);
  EXPECT_EQ(column("start_at", 1), "1970-01-02 00:00:00");
  EXPECT_EQ(column("stop_at", 1), "1970-01-02 01:00:00");
  // The zone changes between writing and reading; a conversion through local time on either side
  // would shift the loaded seconds.
  set_tz("Asia/Tokyo");
  auto loaded = f.load(1);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->start_at, 86400);
  EXPECT_EQ(loaded->stop_at, 90000);
  EXPECT_EQ(loaded->rowid, 1);
  Json::Value j = f.json_by_rowid(1);
  EXPECT_EQ(j["start_at"].asString(), "1970-01-02 00:00:00");
  EXPECT_EQ(j["start_at_t"].asInt64(), 86400);
  EXPECT_TRUE(f.json_by_rowid(99).isNull());

  // Neither text is valid JSON. Each column falls back on its own, info to null and qty to 0,
  // while the intact counter in the same row is still read.
  query("UPDATE " + f.table + " SET info = '{oops', qty = 'nope' WHERE rowid = 1;");
  log_capture logs;
  loaded = f.load(1);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->info.isNull());
  EXPECT_EQ(loaded->qty.qty, 0);
  EXPECT_EQ(loaded->counter["any"]["0"].asInt(), 1);
  EXPECT_EQ(logs.count("bad json: {oops"), 1);
  EXPECT_EQ(logs.count("bad json: nope"), 1);

  // Rows written by hand with NULLs still load.
  query("INSERT INTO " + f.table + "(name, info) VALUES (NULL, 'null');");
  loaded = f.load(2);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "");
  EXPECT_EQ(loaded->qty.qty, 0);
  EXPECT_EQ(loaded->start_at, 0);
}

TEST_P(units, StoredBreakdownOfTheWrongShapeReadsAsNullAndCountingGoesOn) {
  const int64_t rowid = f.make(parse_json(R"({"name": "P1", "info": {}, "qty": 1})"));
  // All four are valid JSON but not a breakdown: an array, a bare number, a count that is text,
  // and a path that ends one level too early.
  for (const char* bad : {"[1,2]", "7", R"({"any":{"0":"x"}})", R"({"A":{"1":3}})"}) {
    SCOPED_TRACE(bad);
    // Without a current unit, the make below must read the damaged column from the row.
    f.reset();
    query("UPDATE " + f.table + " SET counter = '" + bad + "' WHERE rowid = " + std::to_string(rowid) + ";");
    log_capture logs;
    EXPECT_EQ(f.make(parse_json(R"({"name": "P1", "info": {}, "qty": 1})")), rowid);
    ASSERT_TRUE(f.current());
    EXPECT_TRUE(f.current()->counter.isNull());
    EXPECT_EQ(logs.count("bad json: " + as_quoted(bad) + " [ "), 1);
    EXPECT_NO_THROW(f.code("A", "1", 0));
    f.sync();
    // Counting restarts from nothing, so a single code gives 1 in both places. The next pass
    // overwrites this column again before reading it.
    EXPECT_EQ(column("counter", rowid), R"({"A":{"1":{"0":1}},"any":{"0":1}})");
  }
}

TEST_P(units, RangeReadPlacesUnitsAtTheirRowidsWithInclusiveBounds) {
  const std::string lo = "2024-05-01 00:00:00", hi = "2024-05-31 23:59:59";
  struct row {
    const char* start_at;
    const char* stop_at;
  };
  const row rows[] = {
      {"2024-04-30 23:59:59", "2024-05-02 00:00:00"},  // 1: started before
      {"2024-05-01 00:00:00", "2024-05-31 23:59:59"},  // 2: both on the bounds
      {"2024-05-10 00:00:00", "2024-06-01 00:00:00"},  // 3: stopped after
      {"2024-06-01 00:00:00", "2024-06-02 00:00:00"},  // 4: outside
      {"2024-05-20 00:00:00", "2024-05-21 00:00:00"},  // 5: inside
  };
  int n = 0;
  for (const auto& r : rows) {
    unit_info_t u;
    // Rows go into an empty table in order, so the number in the name equals the rowid.
    u.name = "U" + std::to_string(++n);
    u.start_at = info_time_parse(r.start_at);
    u.stop_at = info_time_parse(r.stop_at);
    f.insert(u);
  }
  Json::Value got = f.get(lo, hi);
  // A unit sits at the index of its rowid, so the last match, 5, makes the size 6. Index 0 has no
  // row, and rows 1, 3 and 4 fall outside the range; these places are null.
  ASSERT_EQ(got.size(), 6u);
  for (Json::ArrayIndex i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(got[i].isNull()) << i;
  EXPECT_EQ(got[2u]["name"].asString(), "U2");
  EXPECT_EQ(got[5u]["name"].asString(), "U5");
  // No match gives an empty array, not null.
  EXPECT_EQ(f.get("2030-01-01 00:00:00", "2031-01-01 00:00:00"), Json::Value(Json::arrayValue));
}

INSTANTIATE_TEST_SUITE_P(records, units, ::testing::Values("project", "job"),
                         [](const auto& info) { return info.param; });

// What jobs do differently from projects.
TEST(records_jobs, NewJobRowKeepsRequestTimesWhileTheCurrentJobStartsNow) {
  env e;
  db_s_init();
  const int64_t before = info_now();
  // The request's times go into the row, while the job in memory starts at the present moment. The
  // two differ until job_sync writes the current start over the stored one.
  const int64_t rowid = job_new(parse_json(R"({"name": "J", "info": {}, "qty": 5, "start_at": "2020-01-01 08:00:00",
                                          "stop_at": "2020-01-01 09:00:00"})"));
  EXPECT_EQ(query_one("SELECT start_at || '|' || stop_at FROM job9;"), "2020-01-01 08:00:00|2020-01-01 09:00:00");
  auto cur = job_current();
  ASSERT_TRUE(cur);
  EXPECT_GE(cur->start_at, before);
  EXPECT_EQ(cur->start_at, cur->stop_at);
  job_sync();
  EXPECT_EQ(query_one("SELECT start_at FROM job9;"), utc_time_text(cur->start_at));

  // Reopened: stored times stay unless the request carries them.
  query("UPDATE job9 SET start_at = '2021-01-01 00:00:00', stop_at = '2021-01-02 00:00:00';");
  EXPECT_EQ(job_new(parse_json(R"({"name": "J", "info": {}, "qty": 5})")), rowid);
  EXPECT_EQ(job_current()->start_at, info_time_parse("2021-01-01 00:00:00"));
  // Only stop_at is sent, and it reaches both the current job and the row without a sync.
  EXPECT_EQ(job_new(parse_json(R"({"name": "J", "info": {}, "qty": 5, "stop_at": "2022-01-01 00:00:00"})")), rowid);
  EXPECT_EQ(job_current()->stop_at, info_time_parse("2022-01-01 00:00:00"));
  EXPECT_EQ(query_one("SELECT stop_at FROM job9;"), "2022-01-01 00:00:00");
}

TEST(records_jobs, ProjectKeepsTheRequestTimesAndJobsAndProjectsOfOneNameAreApart) {
  env e;
  db_s_init();
  project_new(parse_json(R"({"name": "same", "info": {}, "qty": 1, "start_at": "2020-01-01 08:00:00"})"));
  EXPECT_EQ(project_current()->start_at, info_time_parse("2020-01-01 08:00:00"));
  // Same name as the project, but another table, another settings key and another current unit.
  // Counting or resetting the job must leave the project as it was, and both can have rowid 1.
  job_new(parse_json(R"({"name": "same", "info": {}, "qty": 2})"));
  job_pass_incr();
  EXPECT_EQ(project_current()->pass, 0);
  EXPECT_EQ(job_current()->qty.qty, 2);
  EXPECT_EQ(project_current()->qty.qty, 1);
  job_reset();
  EXPECT_TRUE(project_current());
  EXPECT_EQ(settings_get_int("last_project_id", -1), 1);
  EXPECT_EQ(settings_get_int("last_job_id", -1), 1);
}
