// Period counters: the keys of the six kinds, their rows, the statistics reads and the
// six current counters shared by the engine, its timer and the devices.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "config/config.h"
#include "core/json_utils.h"
#include "records/bnw_counter.h"
#include "support/log_capture.h"
#include "records_test_util.h"

using namespace records_test;
namespace pt = boost::posix_time;

namespace {

class counters : public records {
 protected:
  void SetUp() override {
    records::SetUp();
    machine_conf.shift_daily_cut = 0;
    machine_conf.shift_daily_no = 1;
  }
  void shifts(int cut, int n) {
    machine_conf.shift_daily_cut = cut;
    machine_conf.shift_daily_no = n;
  }
};

pt::ptime at(const char* text) { return pt::time_from_string(text); }

// One socket's result code booked as a device books its sockets; returns whether the run holds it.
bool book_one(const std::string& device, const std::string& socket, int32_t code, const pt::ptime& t, bool held) {
  return bnw_counters_book_socket_codes(t, [&](const bnw_counters_count& count) {
    count(device, socket, code, held);
    return held;
  });
}

std::vector<std::string> keys(const Json::Value& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["clear"].asString());
  return out;
}

struct all_kinds {
  bnw_counter_hourly hourly;
  bnw_counter_shiftly shiftly;
  bnw_counter_daily daily;
  bnw_counter_weekly weekly;
  bnw_counter_monthly monthly;
  bnw_counter_yearly yearly;
  std::vector<std::string> keys_at(const pt::ptime& t) const {
    return {hourly.clear_at(t), shiftly.clear_at(t), daily.clear_at(t),
            weekly.clear_at(t), monthly.clear_at(t), yearly.clear_at(t)};
  }
};

}  // namespace

class counter_keys : public counters, public ::testing::WithParamInterface<const char*> {};

TEST_P(counter_keys, KeysOfAWednesdayWithDayCutEightAndThreeShifts) {
  set_tz(GetParam());
  shifts(8, 3);
  const struct {
    const char* t;
    std::vector<std::string> keys;  // hourly, shiftly, daily, weekly, monthly, yearly
  } cases[] = {
      {"2024-05-15 07:59:00",
       {"2024-05-15 07:00:00", "2024-05-15 00:00:00", "2024-05-14 00:00:00", "2024-05-12 00:00:00",
        "2024-05-01 00:00:00", "2024-01-01 00:00:00"}},
      {"2024-05-15 08:00:00",
       {"2024-05-15 08:00:00", "2024-05-15 08:00:00", "2024-05-15 00:00:00", "2024-05-12 00:00:00",
        "2024-05-01 00:00:00", "2024-01-01 00:00:00"}},
      {"2024-05-15 17:30:00.999999",
       {"2024-05-15 17:00:00", "2024-05-15 16:00:00", "2024-05-15 00:00:00", "2024-05-12 00:00:00",
        "2024-05-01 00:00:00", "2024-01-01 00:00:00"}},
      // Saturday: the week, month and year are not cut, only the production day is.
      {"2024-06-01 03:00:00",
       {"2024-06-01 03:00:00", "2024-06-01 00:00:00", "2024-05-31 00:00:00", "2024-05-26 00:00:00",
        "2024-06-01 00:00:00", "2024-01-01 00:00:00"}},
      // A Sunday is the first day of its own week.
      {"2024-05-12 00:30:00",
       {"2024-05-12 00:00:00", "2024-05-12 00:00:00", "2024-05-11 00:00:00", "2024-05-12 00:00:00",
        "2024-05-01 00:00:00", "2024-01-01 00:00:00"}},
  };
  all_kinds k;
  for (const auto& c : cases) EXPECT_EQ(k.keys_at(at(c.t)), c.keys) << c.t;
}

INSTANTIATE_TEST_SUITE_P(zones, counter_keys, ::testing::Values("UTC", "Asia/Tokyo", "America/New_York"));

TEST_F(counters, ShiftKeysFollowTheNumberOfShifts) {
  bnw_counter_shiftly s;
  bnw_counter_daily d;
  const pt::ptime t = at("2024-05-15 07:59:00");
  EXPECT_EQ(s.clear_at(t), d.clear_at(t));  // one shift a day, no cut: the shift is the day
  EXPECT_EQ(s.clear_at(t), "2024-05-15 00:00:00");

  shifts(8, 5);  // shifts of four hours
  EXPECT_EQ(s.clear_at(t), "2024-05-15 04:00:00");
  shifts(-2, 2);  // the day starts at 22:00 the evening before
  EXPECT_EQ(s.clear_at(at("2024-05-15 23:00:00")), "2024-05-15 22:00:00");
  EXPECT_EQ(s.clear_at(at("2024-05-15 09:59:00")), "2024-05-14 22:00:00");
  EXPECT_EQ(d.clear_at(at("2024-05-15 23:00:00")), "2024-05-16 00:00:00");

  // No shifts or more than 24 would divide by zero or split hours: one shift is used.
  for (int n : {0, -3, 25}) {
    log_capture log;
    shifts(8, n);
    EXPECT_EQ(s.clear_at(t), "2024-05-14 08:00:00") << n;
    EXPECT_TRUE(log.contains("shift_daily_no")) << n;
  }
}

namespace {

// The shift start by the day-by-day rule: the cut on t's day, then back a day at a time
// until it is not after t, then whole shifts forward.
std::string shift_key_day_by_day(const pt::ptime& t, int64_t cut, int64_t length) {
  pt::ptime start = pt::ptime(t.date()) + pt::hours(cut);
  while (t < start) start -= pt::hours(24);
  int64_t h = (t - start).total_seconds() / 3600;
  h -= h % length;
  std::string text = pt::to_iso_extended_string(start + pt::hours(h));
  text[10] = ' ';
  return text;
}

}  // namespace

TEST_F(counters, ShiftKeysOfAnyCutMatchTheDayByDayRule) {
  bnw_counter_shiftly s;
  const char* times[] = {"2024-05-15 00:00:00", "2024-05-15 07:59:00", "2024-05-15 16:00:00",
                         "2024-05-15 23:59:59", "2024-03-01 02:30:00"};
  for (int64_t cut : {0, 8, -3, 48, 23, -25, 1000}) {
    for (int n : {1, 3, 5, 24}) {
      shifts(static_cast<int>(cut), n);
      for (const char* t : times)
        EXPECT_EQ(s.clear_at(at(t)), shift_key_day_by_day(at(t), cut, 24 / n)) << cut << " " << n << " " << t;
    }
  }

  // Cuts too far out to walk day by day (the configuration holds 32 bits): 10^9 hours is whole
  // days plus 16 hours, -10^9 whole days back plus 8, the largest cut days plus 7, the
  // smallest days back plus 16.
  const struct {
    int cut;
    int n;
    const char* t;
    const char* key;
  } far[] = {
      {1000000000, 1, "2024-05-15 07:59:00", "2024-05-14 16:00:00"},
      {1000000000, 1, "2024-05-15 16:00:00", "2024-05-15 16:00:00"},
      {1000000000, 3, "2024-05-15 07:59:00", "2024-05-15 00:00:00"},
      {-1000000000, 1, "2024-05-15 07:59:00", "2024-05-14 08:00:00"},
      {-1000000000, 1, "2024-01-01 08:00:00", "2024-01-01 08:00:00"},
      {INT32_MAX, 1, "2024-05-15 07:00:00", "2024-05-15 07:00:00"},
      {INT32_MAX, 1, "2024-05-15 06:59:59", "2024-05-14 07:00:00"},
      {INT32_MIN, 1, "2024-12-31 23:00:00", "2024-12-31 16:00:00"},
      {INT32_MIN, 2, "2024-05-15 07:59:00", "2024-05-15 04:00:00"},
  };
  for (const auto& c : far) {
    shifts(c.cut, c.n);
    EXPECT_EQ(s.clear_at(at(c.t)), c.key) << c.cut << " " << c.n << " " << c.t;
  }
}

TEST_F(counters, DayKeysOfAnyCutStayNextToTheirTime) {
  // The production day named D runs from cut o'clock on D; whole days of a cut beyond a day
  // only move the name, so they are dropped: a huge cut still names a day next to t, and the
  // day changes where the one-shift key does.
  const struct {
    int cut;
    const char* t;
    const char* key;
  } cases[] = {
      {0, "2024-05-15 23:59:59", "2024-05-15 00:00:00"},
      {8, "2024-05-15 07:59:00", "2024-05-14 00:00:00"},
      {8, "2024-05-15 08:00:00", "2024-05-15 00:00:00"},
      {-2, "2024-05-15 21:59:59", "2024-05-15 00:00:00"},
      {-2, "2024-05-15 22:00:00", "2024-05-16 00:00:00"},
      {23, "2024-01-01 22:00:00", "2023-12-31 00:00:00"},
      {1000000000, "2024-05-15 15:59:59", "2024-05-14 00:00:00"},
      {1000000000, "2024-05-15 16:00:00", "2024-05-15 00:00:00"},
      {-1000000000, "2024-05-15 07:59:59", "2024-05-15 00:00:00"},
      {-1000000000, "2024-05-15 08:00:00", "2024-05-16 00:00:00"},
      {INT32_MAX, "2024-05-15 06:59:59", "2024-05-14 00:00:00"},
      {INT32_MAX, "2024-05-15 07:00:00", "2024-05-15 00:00:00"},
      {INT32_MIN, "2024-12-31 15:59:59", "2024-12-31 00:00:00"},
      {INT32_MIN, "2024-12-31 16:00:00", "2025-01-01 00:00:00"},
  };
  bnw_counter_daily d;
  bnw_counter_shiftly s;
  for (const auto& c : cases) {
    shifts(c.cut, 1);
    std::string key;
    ASSERT_NO_THROW(key = d.clear_at(at(c.t))) << c.cut << " " << c.t;
    EXPECT_EQ(key, c.key) << c.cut << " " << c.t;
    std::string day_start = pt::to_iso_extended_string(at(key.c_str()) + pt::hours(c.cut % 24));
    day_start[10] = ' ';
    EXPECT_EQ(s.clear_at(at(c.t)), day_start) << c.cut << " " << c.t;
  }
}

TEST_F(counters, OpeningFindsOrCreatesOneRowPerPeriod) {
  bnw_counter_hourly a, b;
  a.open_at(at("2024-05-15 10:10:00"), true);
  b.open_at(at("2024-05-15 10:50:00"), true);
  EXPECT_GE(a.rowid, 1);
  EXPECT_EQ(a.rowid, b.rowid);
  EXPECT_EQ(query("SELECT clear, counter, pass, fail, used FROM counter_hourly;"),
            (rows_t{{"2024-05-15 10:00:00", "null", "0", "0", "0"}}));

  bnw_counter_hourly none;
  none.open_at(at("2024-05-15 11:00:00"), false);
  EXPECT_EQ(none.rowid, -1);
  EXPECT_EQ(none.clear, "2024-05-15 11:00:00");
  none.pass_incr();
  bnw_counter_save(none);  // no row: nothing changes, nothing is reported
  EXPECT_EQ(query("SELECT clear, pass FROM counter_hourly;"), (rows_t{{"2024-05-15 10:00:00", "0"}}));
}

TEST_F(counters, CountsAndBreakdownRoundTripThroughTheRow) {
  bnw_counter_daily c;
  c.open_at(at("2024-05-15 10:00:00"), true);
  c.pass_incr();
  c.pass_incr();
  c.fail_incr();
  c.used_incr();
  c.device_socket_code("A1", "M3", 0);
  c.device_socket_code("A1", "M3", 0);
  c.device_socket_code("A1", "M3", 5);
  bnw_counter_save(c);
  EXPECT_EQ(query_one("SELECT counter FROM counter_daily;"), R"({"A1":{"M3":{"0":2,"5":1}},"any":{"0":2,"5":1}})");

  // A later opening in the same period continues from the row, whatever the object held.
  bnw_counter_daily later;
  later.pass = 40;
  later.counter["junk"] = 1;
  later.open_at(at("2024-05-15 23:00:00"), true);
  EXPECT_EQ(json_compact(later.to_json()),
            R"({"clear":"2024-05-15 00:00:00","counter":{"A1":{"M3":{"0":2,"5":1}},"any":{"0":2,"5":1}},)"
            R"("fail":1,"pass":2,"rowid":)" + std::to_string(c.rowid) + R"(,"used":1})");

  bnw_counter_daily next_day;
  next_day.counter["junk"] = 1;
  next_day.open_at(at("2024-05-16 01:00:00"), true);
  EXPECT_TRUE(next_day.counter.isNull());
  EXPECT_EQ(next_day.pass, 0);
}

TEST_F(counters, BadStoredBreakdownReadsAsNullAndTheCountsLoad) {
  query("INSERT INTO counter_monthly(clear, counter, pass, fail, used) VALUES ('2024-05-01 00:00:00', '{x', 3, 4, 5);");
  log_capture log;
  auto j = counter_monthly_json_at(at("2024-05-20 00:00:00"));
  EXPECT_TRUE(j["counter"].isNull());
  EXPECT_EQ(j["pass"].asInt(), 3);
  EXPECT_EQ(j["fail"].asInt(), 4);
  EXPECT_EQ(j["used"].asInt(), 5);
  EXPECT_TRUE(log.contains("bad json: {x [ "));
}

// JSON of another shape than the breakdown reads as null too; the current counters count on,
// all six of them.
TEST_F(counters, StoredBreakdownOfTheWrongShapeReadsAsNullAndAllSixCountOn) {
  const char* tables[] = {"counter_yearly", "counter_monthly", "counter_weekly",
                          "counter_daily",  "counter_shiftly", "counter_hourly"};
  for (const char* bad : {"[1,2]", "7", R"({"any":{"0":"x"}})", R"({"A1":{"M3":{"0":[]}}})", R"({"A1":5})"}) {
    SCOPED_TRACE(bad);
    for (const char* table : tables) query(std::string("DELETE FROM ") + table + ";");
    bnw_counters_open();
    // The weekly row is the third the counters visit: the three after it must count as well.
    query(std::string("UPDATE counter_weekly SET counter = '") + bad + "';");
    log_capture log;
    bnw_counters_open();
    EXPECT_TRUE(period_counter_weekly.counter.isNull());
    EXPECT_TRUE(log.contains("bad json: " + as_quoted(bad) + " [ "));
    EXPECT_NO_THROW(bnw_counters_device_socket_code("A1", "M3", 5));
    bnw_counters_write(bnw_counters_snapshot());
    for (const char* table : tables)
      EXPECT_EQ(query_one(std::string("SELECT counter FROM ") + table + ";"), R"({"A1":{"M3":{"5":1}},"any":{"5":1}})")
          << table;
  }
}

TEST_F(counters, SingleTimeReadsCreateMissingPeriodsWithZeroCounts) {
  shifts(8, 3);
  auto j = counters_json_at(at("2024-05-15 07:59:00"));
  const struct {
    const char* member;
    const char* table;
    const char* key;
  } expected[] = {
      {"year", "counter_yearly", "2024-01-01 00:00:00"},   {"month", "counter_monthly", "2024-05-01 00:00:00"},
      {"week", "counter_weekly", "2024-05-12 00:00:00"},   {"day", "counter_daily", "2024-05-14 00:00:00"},
      {"shift", "counter_shiftly", "2024-05-15 00:00:00"}, {"hourly", "counter_hourly", "2024-05-15 07:00:00"},
  };
  EXPECT_EQ(j.size(), 6u);
  for (const auto& e : expected) {
    const Json::Value& c = j[e.member];
    EXPECT_EQ(c["clear"].asString(), e.key) << e.member;
    EXPECT_EQ(c["rowid"].asInt(), 1) << e.member;
    EXPECT_EQ(c["pass"].asInt(), 0) << e.member;
    EXPECT_TRUE(c["counter"].isNull()) << e.member;
    EXPECT_EQ(query(std::string("SELECT clear, counter FROM ") + e.table + ";"), (rows_t{{e.key, "null"}})) << e.table;
  }
}

TEST_F(counters, RangeListsStepByFixedLengths) {
  EXPECT_EQ(keys(counter_hourly_list("2024-05-15 10:30:00", "2024-05-15 12:00:00")),
            (std::vector<std::string>{"2024-05-15 10:00:00", "2024-05-15 11:00:00"}));
  EXPECT_EQ(counter_hourly_list("2024-05-15 12:00:00", "2024-05-15 12:00:00").size(), 0u);
  EXPECT_EQ(counter_hourly_list("2024-05-15 13:00:00", "2024-05-15 12:00:00").size(), 0u);
  EXPECT_EQ(keys(counter_monthly_list("2024-01-31 00:00:00", "2024-04-01 00:00:00")),
            (std::vector<std::string>{"2024-01-01 00:00:00", "2024-03-01 00:00:00", "2024-03-01 00:00:00"}));
  EXPECT_EQ(keys(counter_yearly_list("2024-01-01 00:00:00", "2025-01-02 00:00:00")),
            (std::vector<std::string>{"2024-01-01 00:00:00", "2024-01-01 00:00:00"}));
  EXPECT_EQ(keys(counter_weekly_list("2024-05-15 00:00:00", "2024-05-23 00:00:00")),
            (std::vector<std::string>{"2024-05-12 00:00:00", "2024-05-19 00:00:00"}));

  shifts(8, 3);
  EXPECT_EQ(keys(counter_daily_list("2024-05-15 00:00:00", "2024-05-17 00:00:00")),
            (std::vector<std::string>{"2024-05-14 00:00:00", "2024-05-15 00:00:00"}));
  EXPECT_EQ(keys(counter_shiftly_list("2024-05-15 00:00:00", "2024-05-15 20:00:00")),
            (std::vector<std::string>{"2024-05-15 00:00:00", "2024-05-15 08:00:00", "2024-05-15 16:00:00"}));

  // One row per period however often a list visits it; visiting made the rows.
  EXPECT_EQ(query_one("SELECT count(*) FROM counter_monthly;"), "2");
  EXPECT_EQ(query_one("SELECT count(*) FROM counter_yearly;"), "1");
  // A stored period is listed with its counts.
  query("UPDATE counter_hourly SET pass = 9 WHERE clear = '2024-05-15 11:00:00';");
  EXPECT_EQ(counter_hourly_list("2024-05-15 11:00:00", "2024-05-15 11:00:01")[0]["pass"].asInt(), 9);
}

TEST_F(counters, RangeListsRefuseTextsThatAreNoTimes) {
  for (const char* bad : {"", "yesterday", "2024-05-15", "2024-02-30 00:00:00", "2024-05-15 24:00:00",
                          "2024-05-15 10:00:00x"}) {
    auto r = catch_botex([&] { counter_hourly_list(bad, "2024-05-16 00:00:00"); });
    EXPECT_EQ(r.code, BE_GENERIC) << bad;
    r = catch_botex([&] { counter_daily_list("2024-05-15 00:00:00", bad); });
    EXPECT_EQ(r.code, BE_GENERIC) << bad;
  }
  EXPECT_EQ(query_one("SELECT count(*) FROM counter_hourly;"), "0");
}

TEST_F(counters, CurrentCountersCountEveryResultFromManyThreads) {
  bnw_counters_open();
  const int threads = 4, each = 500;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([w] {
      const std::string device = "D" + std::to_string(w % 2);
      for (int i = 0; i < each; ++i) {
        bnw_counters_pass_incr();
        bnw_counters_fail_incr();
        bnw_counters_used_incr();
        bnw_counters_device_socket_code(device, "M1", i % 3);
        if (i % 100 == 0) bnw_counters_write(bnw_counters_snapshot());
      }
    });
  }
  for (auto& t : workers) t.join();
  bnw_counters_write(bnw_counters_snapshot());

  for (const char* table : {"counter_hourly", "counter_shiftly", "counter_daily", "counter_weekly",
                            "counter_monthly", "counter_yearly"}) {
    auto rows = query(std::string("SELECT pass, fail, used, counter FROM ") + table + ";");
    ASSERT_EQ(rows.size(), 1u) << table;
    EXPECT_EQ(rows[0][0], "2000") << table;
    EXPECT_EQ(rows[0][1], "2000") << table;
    EXPECT_EQ(rows[0][2], "2000") << table;
    Json::Value c;
    ASSERT_TRUE(json_parse(rows[0][3], c));
    EXPECT_EQ(c["any"]["0"].asInt() + c["any"]["1"].asInt() + c["any"]["2"].asInt(), 2000) << table;
    EXPECT_EQ(c["D0"]["M1"]["0"].asInt(), 334) << table;
  }

  // A later run in the same periods continues the counts.
  bnw_counters_open();
  EXPECT_EQ(period_counter_yearly.pass, 2000);
}

TEST_F(counters, ListLengthIsTheNumberOfStepsBeforeStopAsTheListWalksThem) {
  const pt::ptime start = at("2024-01-01 00:00:00");
  const struct {
    pt::ptime stop;
    int64_t step;
    int64_t length;
  } rows[] = {
      {start + pt::hours(100000), counter_hourly_step(), 100000},
      {start + pt::hours(100000) + pt::seconds(1), counter_hourly_step(), 100001},
      {start + pt::hours(100000) - pt::seconds(1), counter_hourly_step(), 100000},
      {start, counter_hourly_step(), 0},
      {start - pt::seconds(1), counter_hourly_step(), 0},
      {start + pt::seconds(1), counter_yearly_step(), 1},
      {at("2024-01-04 00:00:00"), counter_daily_step(), 3},
  };
  for (const auto& r : rows) EXPECT_EQ(counter_list_length(start, r.stop, r.step), r.length) << r.stop;

  // Shifts step as the list computes them: 24 hours over the shifts a day, whole hours.
  for (const auto& [n, hours] : {std::pair{1, 24}, std::pair{5, 4}, std::pair{3, 8}}) {
    shifts(0, n);
    EXPECT_EQ(counter_shiftly_step(), hours * 3600) << n;
    const pt::ptime stop = start + pt::hours(48);
    EXPECT_EQ(static_cast<int64_t>(counter_shiftly_list(start, stop).size()),
              counter_list_length(start, stop, counter_shiftly_step()))
        << n;
  }
  // The text form reads its texts and walks the same list.
  EXPECT_EQ(counter_daily_list("2024-01-01 00:00:00", "2024-01-04 00:00:00"),
            counter_daily_list(start, at("2024-01-04 00:00:00")));
}

// A result that came after the run holding the records had ended: the rows of the periods
// holding its time take it at once (the current counter too, where it is that period, so that a
// later save keeps it). One the run holds stays in memory; the next opening writes it first.
TEST_F(counters, ResultsNoRunHoldsGoIntoThePeriodsOfTheirTimeAtOnce) {
  bnw_counters_open();
  // The opened hour's start lies in every period the counters opened.
  const pt::ptime now = at(period_counter_hourly.clear.c_str());
  const pt::ptime earlier = at("2020-02-03 04:05:06");
  // The stored breakdown of each kind's period holding t, in the order hourly to yearly.
  const auto stored_at = [](const pt::ptime& t) {
    const char* tables[] = {"counter_hourly", "counter_shiftly", "counter_daily",
                            "counter_weekly", "counter_monthly", "counter_yearly"};
    const auto keys = all_kinds{}.keys_at(t);
    std::vector<std::string> out;
    for (size_t i = 0; i < keys.size(); ++i)
      out.push_back(query_one(std::string("SELECT counter FROM ") + tables[i] + " WHERE clear = '" + keys[i] + "';"));
    return out;
  };
  const auto six = [](const char* breakdown) { return std::vector<std::string>(6, breakdown); };

  EXPECT_FALSE(book_one("A1", "S1", 3, now, false));
  EXPECT_EQ(stored_at(now), six(R"({"A1":{"S1":{"3":1}},"any":{"3":1}})"));
  EXPECT_EQ(json_compact(period_counter_weekly.counter), R"({"A1":{"S1":{"3":1}},"any":{"3":1}})");

  EXPECT_FALSE(book_one("A1", "S1", 0, earlier, false));
  EXPECT_EQ(stored_at(earlier), six(R"({"A1":{"S1":{"0":1}},"any":{"0":1}})"));
  EXPECT_EQ(json_compact(period_counter_weekly.counter), R"({"A1":{"S1":{"3":1}},"any":{"3":1}})");

  EXPECT_TRUE(book_one("A1", "S2", 0, earlier, true));
  EXPECT_EQ(stored_at(now), six(R"({"A1":{"S1":{"3":1}},"any":{"3":1}})")) << "held by its run";
  bnw_counters_open();
  EXPECT_EQ(stored_at(now), six(R"({"A1":{"S1":{"3":1},"S2":{"0":1}},"any":{"0":1,"3":1}})"));
  EXPECT_EQ(json_compact(period_counter_hourly.counter), R"({"A1":{"S1":{"3":1},"S2":{"0":1}},"any":{"0":1,"3":1}})");
}
