// The statistics queries through their entries, as a script calls them, on the records of a
// temporary work folder (UTC): single times, ranges with their defaults and refusals, the cap
// on counter lists, the record lists, single records, and two openers of one new period.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "api/def_query_api.h"
#include "api/querys_statistics.h"
#include "config/config.h"
#include "core/bnw_texts.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "head/head_fixture.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"
#include "querys_test_util.h"
#include "support/expect.h"
#include "support/sqlite_rows.h"

namespace pt = boost::posix_time;

namespace {

using querys_test::none;
using querys_test::param;
using querys_test::payload_of;

std::string count_rows(const std::string& table) {
  const auto rows = sqlite_rows(path_work() / "sessions8.db", "SELECT count(*) FROM " + table);
  return rows.empty() ? "<none>" : rows[0][0];
}

std::vector<std::string> clears(const Json::Value& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["clear"].asString());
  return out;
}

const char* const counter_tables[] = {"counter_hourly", "counter_shiftly", "counter_daily",
                                      "counter_weekly", "counter_monthly", "counter_yearly"};

// The environment is a member and so is built before SetUp runs, which means the resets already
// act on this test's own folder. The shift settings and the current project, job and session
// outlive a single test, so they are put back to a known state each time.
class querys_statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_conf.shift_daily_cut = 0;
    machine_conf.shift_daily_no = 1;
    project_reset();
    job_reset();
    session_reset();
  }
  // Gives the counts in the order of counter_tables, so two results can be compared directly to
  // show that a call inserted nothing.
  std::vector<std::string> all_counts() {
    std::vector<std::string> out;
    for (const char* t : counter_tables) out.push_back(count_rows(t));
    return out;
  }
  // Calls fn with the time before and after; repeats while a period boundary of `step`
  // seconds fell between the two, so the expectations can name one period.
  template <typename Fn>
  void within_one_period(int64_t step, Fn&& fn) {
    // If a call starts at 10:59:59.9 and ends at 11:00:00.1, it is unclear which hour it used, so
    // its result is dropped and the call repeated. Three such calls in a row are reported as a
    // failure.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const pt::ptime before = pt::microsec_clock::universal_time();
      Json::Value out = fn();
      const pt::ptime after = pt::microsec_clock::universal_time();
      const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
      // Whole seconds since 1970 divided by the step number the periods; equal numbers before and
      // after mean that both times lie in one period.
      if ((before - epoch).total_seconds() / step == (after - epoch).total_seconds() / step) {
        // The check must have been assigned before within_one_period is called, because calling an
        // empty std::function throws. It receives the time taken before the call.
        check_(out, before);
        return;
      }
    }
    ADD_FAILURE() << "a period boundary fell within every call";
  }
  // Holds the expectations for the next within_one_period call; they run only on a result known to
  // belong to one period.
  std::function<void(const Json::Value&, const pt::ptime&)> check_;
  head_test::head_env env_;
};

// A single time is mapped to the period holding it, whose start is returned as "clear", and the
// period's row is inserted when it does not exist yet.
TEST_F(querys_statistics, SingleTimesReadTheirPeriodAndFailWithTheLibrarysTexts) {
  const Json::Value day = payload_of(api_query_statistics_day(param("2024-01-05 10:00:00")));
  EXPECT_EQ(day["clear"], "2024-01-05 00:00:00");
  EXPECT_EQ(day["pass"], 0);
  EXPECT_TRUE(day["counter"].isNull());
  // A second call finds the row the first inserted; a fraction of a second is read too.
  EXPECT_EQ(payload_of(api_query_statistics_day(param("2024-01-05 10:00:00")))["rowid"], day["rowid"]);
  EXPECT_EQ(payload_of(api_query_statistics_day(param("2024-01-05 23:59:59.5")))["rowid"], day["rowid"]);
  // Three calls within January 5 have left a single row, so the lookup goes by the period and not
  // by the exact time given.
  EXPECT_EQ(count_rows("counter_daily"), "1");
  EXPECT_EQ(payload_of(api_query_statistics_hour(param("2024-01-05 10:59:00")))["clear"], "2024-01-05 10:00:00");
  EXPECT_EQ(payload_of(api_query_statistics_year(param("2024-Mar-05 10:00:00")))["clear"], "2024-01-01 00:00:00");

  // Single times go straight to the time parser, so the errors are its own. The same bare date
  // that a range refuses with "invalid time string." fails here with a text about a string
  // position.
  const struct {
    const char* when;
    const char* text;
  } bad[] = {
      {"2024-01-05", "invalid string position"},
      {"2024-13-05 10:00:00", "Month number is out of range 1..12"},
      {"2024-01-32 10:00:00", "Day of month value is out of range 1..31"},
  };
  for (const auto& b : bad) {
    const thrown_any t = catch_any([&] { api_query_statistics_day(param(b.when)); });
    // The exception must not be the program's own type, since the route answers the two kinds with
    // differently shaped error replies.
    EXPECT_TRUE(t.thrown && !t.botex) << b.when;
    EXPECT_EQ(t.text, b.text) << b.when;
  }
  // The count is still 1, so a text that cannot be read fails before any row is inserted.
  EXPECT_EQ(count_rows("counter_daily"), "1");

  // No time: the period holding now.
  check_ = [](const Json::Value& out, const pt::ptime& now) {
    EXPECT_EQ(out["clear"], ptime_text(pt::ptime(now.date())));
  };
  within_one_period(86400, [] { return payload_of(api_query_statistics_day(none)); });
}

// One info call must open the present period of each of the six kinds, taking every table from no
// rows to one.
TEST_F(querys_statistics, InfoOnAFreshDatabaseInsertsTheSixRows) {
  EXPECT_EQ(all_counts(), std::vector<std::string>(6, "0"));
  const Json::Value info = payload_of(api_query_statistics_info());
  // The member names come back sorted, so this list is alphabetical; note that the hour's member
  // is called "hourly" while the others carry the plain name.
  EXPECT_EQ(info.getMemberNames(), (std::vector<std::string>{"day", "hourly", "month", "shift", "week", "year"}));
  for (const auto& name : info.getMemberNames()) EXPECT_TRUE(info[name].isObject()) << name;
  EXPECT_EQ(all_counts(), std::vector<std::string>(6, "1"));
}

TEST_F(querys_statistics, RangesOfCounters) {
  const Json::Value days = payload_of(api_query_statistics_days(param("2024-01-01 00:00:00"), param("2024-01-04 00:00:00")));
  EXPECT_EQ(clears(days), (std::vector<std::string>{"2024-01-01 00:00:00", "2024-01-02 00:00:00", "2024-01-03 00:00:00"}));
  // Asking for each day by itself must find the row that the range call inserted, which the equal
  // row ids show.
  for (int d = 0; d < 3; ++d)
    EXPECT_EQ(days[d]["rowid"], counter_daily_json_at(pt::time_from_string("2024-01-0" + std::to_string(d + 1) + " 00:00:00"))["rowid"]);

  // Texts of 10 or 21 characters are refused as invalid time strings, while those of 19 characters
  // reach the parser and fail with its texts. A start equal to or after the stop is no error and
  // gives an empty list. From 1400 to 2024 there are roughly 228,000 days, which is too wide.
  const struct {
    const char* start;
    const char* stop;
    const char* refusal;  // nullptr: an empty list
  } rows[] = {
      {"2024-01-04 00:00:00", "2024-01-04 00:00:00", nullptr},
      {"2024-01-05 00:00:00", "2024-01-04 00:00:00", nullptr},
      {"2024-01-05", "2024-01-06 00:00:00", "invalid time string."},
      {"2024-01-05 10:00:00.5", "2024-01-06 00:00:00", "invalid time string."},
      {"2024-01-05 10:00:00", "2024-01-06", "invalid time string."},
      {"2024-13-01 00:00:00", "2024-01-06 00:00:00", "Month number is out of range 1..12"},
      {"2024-01-01 00:00:00", "2024-01-01 0x:00:00", "bad lexical cast: source type value could not be interpreted as target"},
      {"1400-01-01 00:00:00", "2024-01-01 00:00:00", "range too wide."},
  };
  const auto before = all_counts();
  for (const auto& r : rows) {
    // The inner expectation is reached only when the call returns, so a refused row is judged by
    // its exception and an accepted one by its empty array.
    const thrown_any t = catch_any([&] {
      EXPECT_EQ(payload_of(api_query_statistics_days(param(r.start), param(r.stop))), Json::Value(Json::arrayValue));
    });
    if (r.refusal) {
      EXPECT_TRUE(t.thrown) << r.start << " / " << r.stop;
      EXPECT_EQ(t.text, r.refusal) << r.start << " / " << r.stop;
    } else {
      EXPECT_FALSE(t.thrown) << t.text;
    }
  }
  // The time texts are the same for the other kinds; "range too wide." is per kind's step.
  const std::string over_cap = ptime_text(pt::time_from_string("2024-01-01 00:00:00") + pt::hours(100000) + pt::seconds(1));
  // The range is 100000 hours and one second long, just past 100000 whole steps, and must be
  // refused for hours.
  EXPECT_EQ(catch_any([&] { api_query_statistics_hours(param("2024-01-01 00:00:00"), param(over_cap)); }).text,
            "range too wide.");
  // Neither the refused ranges nor the empty ones may leave rows behind in any of the six tables.
  EXPECT_EQ(all_counts(), before);
}

// With neither start nor stop given, each kind has a default length: 24 entries for hours and
// shifts, 12 for the rest. The step in each row is not passed to the call and only names the row
// that failed.
TEST_F(querys_statistics, DefaultSpansEndOneStepBeforeNow) {
  // Two shifts a day make a shift 12 hours long, which is the step given in the shifts row.
  machine_conf.shift_daily_no = 2;
  const struct {
    std::function<std::string()> call;
    int64_t step;
    size_t length;
  } rows[] = {
      {[] { return api_query_statistics_hours(none, none); }, 3600, 24},
      {[] { return api_query_statistics_shifts(none, none); }, 12 * 3600, 24},
      {[] { return api_query_statistics_days(none, none); }, 86400, 12},
      {[] { return api_query_statistics_weeks(none, none); }, 7 * 86400, 12},
      {[] { return api_query_statistics_months(none, none); }, 30 * 86400, 12},
      {[] { return api_query_statistics_years(none, none); }, 365 * 86400, 12},
  };
  // The default texts are whole spans apart, so the lengths do not depend on the time of day.
  for (const auto& r : rows) EXPECT_EQ(payload_of(r.call()).size(), r.length) << r.step;
  // The hours: the last is the hour before the present one.
  check_ = [](const Json::Value& out, const pt::ptime& now) {
    // Cuts the time down to the full hour. At 10:20 this is 10:00, so the list runs from 10:00
    // yesterday to 09:00 today, which makes 24 entries without the present hour.
    const pt::ptime hour(now.date(), pt::hours(now.time_of_day().hours()));
    ASSERT_EQ(out.size(), 24u);
    EXPECT_EQ(out[23]["clear"], ptime_text(hour - pt::hours(1)));
    EXPECT_EQ(out[0]["clear"], ptime_text(hour - pt::hours(24)));
  };
  within_one_period(3600, [] { return payload_of(api_query_statistics_hours(none, none)); });
}

// Neither 2022 nor 2023 is a leap year, so the range holds 730 days of 24 hours, 17520 in all. The
// list must not be shortened, and each hour gets its row.
TEST_F(querys_statistics, TwoYearsOfHoursAreAnsweredInFull) {
  const Json::Value hours = payload_of(api_query_statistics_hours(param("2022-01-01 00:00:00"), param("2024-01-01 00:00:00")));
  EXPECT_EQ(hours.size(), 17520u);
  EXPECT_EQ(count_rows("counter_hourly"), "17520");
}

// Each job sits in the list at the index of its row id, with nulls in the gaps. The hostile stop
// text used further down is exactly 19 characters long, so it gets past the length rule that
// refuses a bare date and really reaches the comparison.
TEST_F(querys_statistics, JobsAndProjectsAreIndexedByRowid) {
  for (int64_t n = 1; n <= 5; ++n) {
    job_info_t j;
    j.name = "job" + std::to_string(n);
    // Jobs 3 and 5 ran in March 2024, the others in 2023.
    const int64_t at = (n == 3 || n == 5) ? 1709424000 : 1690000000;  // 2024-03-03, 2023-07-22
    j.start_at = at;
    j.stop_at = at + 3600;
    // In a fresh database the inserts get the row ids 1 to 5 in this order, which the indexes
    // below rely on.
    job_insert(j);
  }
  const Json::Value jobs = payload_of(api_query_statistics_jobs(param("2024-03-01 00:00:00"), param("2024-03-31 00:00:00")));
  // The highest matching row id is 5, so the array has 6 places; index 0 belongs to no row, and 1,
  // 2 and 4 are jobs outside the range.
  ASSERT_EQ(jobs.size(), 6u) << jobs;
  for (int i : {0, 1, 2, 4}) EXPECT_TRUE(jobs[i].isNull()) << i;
  EXPECT_EQ(jobs[3]["name"], "job3");
  EXPECT_EQ(jobs[5]["name"], "job5");
  // Texts compared as text: a quote and OR in a stop that sorts before every time select none.
  EXPECT_EQ(payload_of(api_query_statistics_jobs(param("2024-03-01 00:00:00"), param("' OR 1=1 --xxxxxxxx"))),
            Json::Value(Json::arrayValue));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "invalid time string.",
                           [] { api_query_statistics_projects(param("2024-03-01"), none); }));
}

// An id is read as a leading number and the rest is ignored. Twelve jobs are needed so that
// "12abc" can be told apart from job 1.
TEST_F(querys_statistics, SingleRecordsByIdOrCurrent) {
  for (int n = 1; n <= 12; ++n) {
    job_info_t j;
    j.name = "job" + std::to_string(n);
    job_insert(j);
  }
  EXPECT_EQ(payload_of(api_query_statistics_job_info(param("12abc")))["name"], "job12");
  EXPECT_EQ(payload_of(api_query_statistics_job_info(param(" +3")))["name"], "job3");
  // A well-formed id without a row is no error and gives a null payload, whereas a text without
  // digits or a number too large for 64 bits throws.
  EXPECT_TRUE(payload_of(api_query_statistics_job_info(param("13"))).isNull());
  EXPECT_EQ(catch_any([] { api_query_statistics_job_info(param("abc")); }).text, "invalid stoll argument");
  EXPECT_EQ(catch_any([] { api_query_statistics_project_info(param("99999999999999999999")); }).text,
            "stoll argument out of range");
  // Nothing current yet.
  EXPECT_TRUE(payload_of(api_query_statistics_job_info(none)).isNull());
  EXPECT_TRUE(payload_of(api_query_statistics_project_info(none)).isNull());
  // Unlike a job or project, a session that does not exist gives an object whose jid and pid are
  // null. The same object is returned when no session is current.
  const Json::Value no_session = payload_of(api_query_statistics_session_info(param("7")));
  EXPECT_EQ(json_compact(no_session), R"({"jid":null,"pid":null})");
  EXPECT_EQ(json_compact(payload_of(api_query_statistics_session_info(none))), R"({"jid":null,"pid":null})");
}

// Sessions are listed without gaps, the last inserted first, and each carries the project and job
// its ids point to.
TEST_F(querys_statistics, SessionsCarryTheirProjectAndJob) {
  project_info_t p;
  p.name = "p1";
  project_insert(p);
  job_info_t j;
  j.name = "j1";
  job_insert(j);
  for (int n = 1; n <= 3; ++n) {
    session_info_t s;
    s.name = "s" + std::to_string(n);
    // All three sessions start at the same second, so the order checked below cannot come from
    // their start times.
    s.start_at = 1709424000;
    s.stop_at = 1709424000 + 60;
    s.pass = n;
    s.pid = n == 2 ? 9 : 1;  // session 2: its project is gone
    s.jid = 1;
    session_insert(s);
  }
  const Json::Value sessions =
      payload_of(api_query_statistics_sessions(param("2024-03-01 00:00:00"), param("2024-03-31 00:00:00")));
  ASSERT_EQ(sessions.size(), 3u) << sessions;
  EXPECT_EQ(sessions[0]["name"], "s3");
  EXPECT_EQ(sessions[2]["name"], "s1");
  EXPECT_EQ(sessions[0]["project"]["name"], "p1");
  EXPECT_EQ(sessions[0]["job"]["name"], "j1");
  // Reading a missing member also gives null, so the key has to be checked separately: a session
  // whose project is gone still has a "project" member.
  EXPECT_TRUE(sessions[1].isMember("project"));
  EXPECT_TRUE(sessions[1]["project"].isNull());
  const Json::Value one = payload_of(api_query_statistics_session_info(param("3")));
  EXPECT_EQ(one["name"], "s3");
  EXPECT_EQ(one["project"]["name"], "p1");
  EXPECT_EQ(one["job"]["name"], "j1");

  // Without an id: the current session with the current project and job, whatever its ids.
  Json::Value request;
  // One request object serves all three calls; only the name changes, and the session also gets
  // the ids of the project and job just made.
  ASSERT_TRUE(json_parse(R"({"info": {}, "qty": 1})", request));
  request["name"] = "current project";
  const int64_t pid = project_new(request);
  request["name"] = "current job";
  const int64_t jid = job_new(request);
  request["name"] = "current session";
  request["pid"] = Json::Int64(pid);
  request["jid"] = Json::Int64(jid);
  session_new(request);
  // The names differ from p1, j1 and s1 to s3 inserted above, so picking up one of those rows
  // instead of the current ones would show.
  const Json::Value current = payload_of(api_query_statistics_session_info(none));
  EXPECT_EQ(current["name"], "current session");
  EXPECT_EQ(current["project"]["name"], "current project");
  EXPECT_EQ(current["job"]["name"], "current job");
}

// Four threads open the same hours at once: two through the list, one through bnw_counters_open
// and one through the info query. None may fail because another inserted a row first, and no hour
// may get two rows.
TEST_F(querys_statistics, TwoOpenersOfTheSameNewPeriodsBothSucceed) {
  const pt::ptime now = pt::microsec_clock::universal_time();
  // This is the end of the present hour. After 23:00 it becomes hours(24), which is the next
  // midnight and still a valid time.
  const std::string stop = ptime_text(pt::ptime(now.date(), pt::hours(now.time_of_day().hours() + 1)));
  // Going back 500 hours from the end of the present hour makes that hour the last one in the
  // list, so the list threads compete for it with the other two.
  const std::string start = ptime_text(pt::time_from_string(stop) - pt::hours(500));
  // Slots 0 and 1 belong to the list threads, 2 to bnw_counters_open and 3 to the info query. Each
  // thread writes only its own elements and the vectors are never resized, so no lock is needed.
  std::vector<std::string> failures(4);
  std::vector<Json::Value> lists(2);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        // An exception leaving a thread's function would end the whole test program, so its text
        // is kept and compared after the join.
        try {
          lists[i] = payload_of(api_query_statistics_hours(param(start), param(stop)));
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    threads.emplace_back([&] {
      try {
        bnw_counters_open();
      } catch (const std::exception& e) {
        failures[2] = e.what();
      }
    });
    threads.emplace_back([&] {
      try {
        payload_of(api_query_statistics_info());
      } catch (const std::exception& e) {
        failures[3] = e.what();
      }
    });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>(4));
  EXPECT_EQ(lists[0].size(), 500u);
  // Equality covers the row ids too, so both threads must have ended up reading the same rows.
  EXPECT_EQ(lists[0], lists[1]);
  EXPECT_EQ(count_rows("counter_hourly"), "500");
  // 500 rows with 500 different start times leave no room for a duplicated hour.
  EXPECT_EQ(sqlite_rows(path_work() / "sessions8.db", "SELECT count(DISTINCT clear) FROM counter_hourly")[0][0], "500");
}

}  // namespace
