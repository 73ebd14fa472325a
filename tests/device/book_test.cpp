// Booking a run's results: the code histograms of session, project, job and the six period
// counters, the chips' results through the rework hook, the end times, the failures, and two
// devices booking at once.
#include <functional>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/json_utils.h"
#include "core/paths.h"
#include "device_fixture.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "records/bnw_counter.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"
#include "support/sqlite_rows.h"

using namespace device_test;
using media_test::load_new_parcel;

namespace {

// The counters the booking writes to, by name.
std::vector<std::pair<std::string, Json::Value>> histograms() {
  return {{"session", session_current()->counter}, {"project", project_current()->counter},
          {"job", job_current()->counter},         {"yearly", period_counter_yearly.counter},
          {"weekly", period_counter_weekly.counter}, {"monthly", period_counter_monthly.counter},
          {"daily", period_counter_daily.counter}, {"shiftly", period_counter_shiftly.counter},
          {"hourly", period_counter_hourly.counter}};
}

int64_t count_of(const Json::Value& counter, const std::string& device, const std::string& socket,
                 const std::string& code) {
  const Json::Value& v = socket.empty() ? counter[device][code] : counter[device][socket][code];
  return v.isNull() ? 0 : v.asInt64();
}

class booking : public ::testing::Test {
 protected:
  device_env env;
  void SetUp() override {
    open_run_records();
    global_fail_in_row = 0;
    lua_init();
  }
  void TearDown() override { lua_uninit(); }

  static device_run_record_t record(const std::string& info, int64_t completed = 0) {
    return {parse_json(info), completed};
  }
  // A parcel's stored end time, after writing the live parcels out.
  std::string stop_at_of(int64_t id) {
    parcel_persist_all();
    const auto rows = sqlite_rows(path_work() / "sessions8.db",
                                  "SELECT stop_at FROM parcel WHERE rowid = " + std::to_string(id) + ";");
    return rows.empty() ? "<no row>" : rows[0][0];
  }
};

}  // namespace

TEST_F(booking, EverySocketIsCountedAndOnlyChipsGetResults) {
  auto d = make_device("A1", "M2");
  auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  const int64_t chip = load_new_parcel(*m1);
  media_test::event_log<SLOT_SIG> m2_events(*m2);

  d->__book__(record(R"({"M1": 0, "M2": 3, "other": 9})", 59'000'000));

  for (const auto& [name, counter] : histograms()) {
    EXPECT_EQ(count_of(counter, "A1", "M1", "0"), 1) << name;
    EXPECT_EQ(count_of(counter, "A1", "M2", "3"), 1) << name;
    EXPECT_EQ(count_of(counter, "any", "", "0"), 1) << name;
    EXPECT_EQ(count_of(counter, "any", "", "3"), 1) << name;
  }
  EXPECT_EQ(CParcel(chip).status_code(), 0);
  EXPECT_EQ(m1->pass_count(), 1);
  EXPECT_EQ(m2->pass_count() + m2->fail_count(), 0);
  EXPECT_FALSE(m2->Payload());
  // Every socket announces its result, occupied or not.
  EXPECT_EQ(m2_events.codes(), std::vector<SLOT_SIG>{SS_RESULT});
  // 5.9 s after 1970 ends at the whole second.
  EXPECT_EQ(stop_at_of(chip), "1970-01-01 00:00:05");
}

TEST_F(booking, TheReworkHookDecidesTheChipsResultNotTheHistogram) {
  lua_test::run("function rework_code(d, s, c) if c == 3 then return 0 end return c end");
  auto d = make_device("A1", "M2");
  auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  const int64_t a = load_new_parcel(*m1), b = load_new_parcel(*m2);
  global_fail_in_row = 4;

  d->__book__(record(R"({"M1": 5, "M2": 3})"));
  EXPECT_EQ(CParcel(a).status_code(), 5);
  EXPECT_EQ(CParcel(b).status_code(), 0);
  EXPECT_EQ(m1->fail_count(), 1);
  EXPECT_EQ(m2->pass_count(), 1);
  EXPECT_EQ(global_fail_in_row, 0);  // M2's pass came last
  for (const auto& [name, counter] : histograms()) {
    EXPECT_EQ(count_of(counter, "A1", "M2", "3"), 1) << name;
    EXPECT_EQ(count_of(counter, "A1", "M2", "0"), 0) << name;
  }
}

TEST_F(booking, AMalformedReplyBooksNothingAndRaisesItsError) {
  struct row {
    const char* info;
    BOT_ERROR code;     // BE_NONERROR: the JSON library's own error
    const char* error;  // the botex info or the exception's text
  };
  // M1 is good in each; the fault is at M2 (or the whole reply).
  const std::vector<row> rows = {
      {R"({"M1": 0})", BE_GENERIC, "info_m[M2].isNull()"},
      {R"({"M1": 0, "M2": null})", BE_GENERIC, "info_m[M2].isNull()"},
      {R"({"M1": 0, "M2": "x"})", BE_NONERROR, "Value is not convertible to Int."},
      {R"({"M1": 0, "M2": 4294967296})", BE_NONERROR, "LargestInt out of Int range"},
      {R"({"M1": 0, "M2": {"code": 1}})", BE_NONERROR, "Value is not convertible to Int."},
      {R"([0, 0])", BE_GENERIC, "info_m[M1].isNull()"},
  };
  auto d = make_device("A1", "M2");
  auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  const int64_t a = load_new_parcel(*m1), b = load_new_parcel(*m2);
  media_test::event_log<SLOT_SIG> m1_events(*m1);
  const auto before = histograms();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.info);
    if (r.code != BE_NONERROR) {
      EXPECT_TRUE(expect_botex(r.code, r.error, [&] { d->__book__(record(r.info, 70'000'000)); }));
    } else {
      EXPECT_EQ(thrown_what<Json::LogicError>([&] { d->__book__(record(r.info, 70'000'000)); }), r.error);
    }
    // Nothing counted, no chip result, no end time, no result announced.
    const auto after = histograms();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
    EXPECT_EQ(m1->pass_count() + m1->fail_count(), 0);
    EXPECT_EQ(CParcel(a).status_code(), -1);
    EXPECT_EQ(CParcel(b).status_code(), -1);
    EXPECT_TRUE(m1_events.codes().empty());
    EXPECT_EQ(stop_at_of(a), "");
    EXPECT_EQ(stop_at_of(b), "");
  }
  // The same device books a good reply afterwards.
  d->__book__(record(R"({"M1": 0, "M2": 3})"));
  EXPECT_EQ(count_of(session_current()->counter, "A1", "M1", "0"), 1);
  EXPECT_EQ(CParcel(b).status_code(), 3);
}

TEST_F(booking, AChipBookedBeforeBooksNoneOfTheDevicesSockets) {
  auto d = make_device("A1", "M2");
  auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  const int64_t a = load_new_parcel(*m1), b = load_new_parcel(*m2);
  // M2 holds the chip that was booked already, so M1, before it, must stay unbooked too.
  m2->SetResult(0);
  const auto before = histograms();
  EXPECT_TRUE(expect_botex(
      BE_GENERIC, "Socket: M2, code: 0, parcel: " + std::to_string(b) + ". code should be less than zero.",
      [&] { d->__book__(record(R"({"M1": 7, "M2": 5})")); }));
  const auto after = histograms();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
  EXPECT_EQ(CParcel(a).status_code(), -1);
  EXPECT_EQ(CParcel(b).status_code(), 0);
  EXPECT_EQ(m1->pass_count() + m1->fail_count(), 0);
}

TEST_F(booking, AHookThatFailsForOneSocketBooksNoneOfTheDevicesSocketsAndTheLogSaysWhy) {
  // The first socket's chip gets its result; the second's raises.
  lua_test::run("function rework_code(d, s, c) if s == 'M2' then error('hook\\nbroke') end return c end");
  auto d = make_device("A1", "M2");
  auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  const int64_t a = load_new_parcel(*m1), b = load_new_parcel(*m2);
  media_test::event_log<SLOT_SIG> m1_events(*m1);
  const auto before = histograms();
  log_capture log;
  const std::string what =
      thrown_what<std::runtime_error>([&] { d->__book__(record(R"({"M1": 1, "M2": 2})", 70'000'000)); });
  EXPECT_EQ(what.rfind("lua: error: ", 0), 0u) << what;
  EXPECT_NE(what.find("hook\nbroke"), std::string::npos) << what;

  const auto after = histograms();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
  EXPECT_EQ(CParcel(a).status_code(), -1);
  EXPECT_EQ(CParcel(b).status_code(), -1);
  EXPECT_EQ(m1->pass_count() + m1->fail_count(), 0);
  EXPECT_TRUE(m1_events.codes().empty());
  EXPECT_EQ(stop_at_of(a), "");
  EXPECT_TRUE(log.contains("A1, M2: the rework hook failed on code 2, none of the device's sockets booked: lua: error: "));
  // The script's line break reads as no record of its own.
  EXPECT_TRUE(log.contains(":1: hook\\nbroke"));
  for (const std::string& message : log.messages()) EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// After the run has let go of its records, each socket's code is written at once. A records
// error at the second socket books none of the device's sockets: the first socket's counts are
// taken back from memory and from the rows, no chip gets its result, and the log says which
// device and socket and why. The refusal comes from the session's row or from a period's, and
// the results' time lies in the periods the counters hold or in others (whose rows the booking
// makes).
TEST_F(booking, ARecordsErrorAtTheSecondSocketBooksNoneOfTheDevicesSocketsAndTheLogSaysWhy) {
  namespace pt = boost::posix_time;
  struct row {
    const char* table;  // the one refusing the second socket's code
    bool current;       // whether the results' time lies in the periods the counters hold
    int32_t code;       // the second socket's, once per row, for the refusal to know it by
  };
  const std::vector<row> rows = {{"session9", true, 21}, {"counter_weekly", true, 22}, {"counter_weekly", false, 23}};
  const std::vector<std::string> tables = {"session9",       "counter_hourly",  "counter_shiftly", "counter_daily",
                                           "counter_weekly", "counter_monthly", "counter_yearly"};
  const auto stored = [&] {
    std::vector<sqlite_rows_t> out;
    for (const auto& t : tables) out.push_back(sqlite_rows(path_work() / "sessions8.db", "SELECT * FROM " + t + ";"));
    return out;
  };
  const auto sql = [](const std::string& text) { sqlite_rows(path_work() / "sessions8.db", text); };
  // The opened hour's start lies in every period the counters hold; 1970 in none.
  const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const int64_t held_periods = (pt::time_from_string(period_counter_hourly.clear) - epoch).total_seconds() * 10'000'000;
  session_stop();
  auto d = make_device("A1", "M2");
  auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  media_test::event_log<SLOT_SIG> m1_events(*m1);
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.table) + (r.current ? " now" : " in 1970"));
    const int64_t a = load_new_parcel(*m1), b = load_new_parcel(*m2);
    m1_events.clear();
    const auto before = histograms();
    const auto rows_before = stored();
    const std::string reply = R"({"M1": 1, "M2": )" + std::to_string(r.code) + "}";
    const int64_t completed = r.current ? held_periods : 70'000'000;
    sql(std::string("CREATE TRIGGER refuse BEFORE UPDATE ON ") + r.table + " WHEN NEW.counter LIKE '%\"" +
        std::to_string(r.code) + "\"%' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    log_capture log;
    const raised caught = catch_botex([&] { d->__book__(record(reply, completed)); });
    sql("DROP TRIGGER refuse;");
    EXPECT_EQ(caught.code, BE_SQLITE);
    EXPECT_NE(caught.info.find("refused"), std::string::npos) << caught.info;

    const auto after = histograms();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
    EXPECT_EQ(stored(), rows_before);
    EXPECT_EQ(CParcel(a).status_code(), -1);
    EXPECT_EQ(CParcel(b).status_code(), -1);
    EXPECT_EQ(m1->pass_count() + m1->fail_count(), 0);
    EXPECT_TRUE(m1_events.codes().empty());
    EXPECT_EQ(stop_at_of(a), "");
    EXPECT_TRUE(log.contains("A1, M2: booking result code " + std::to_string(r.code) +
                             " failed, none of the device's sockets booked: "));
    EXPECT_TRUE(log.contains("refused"));

    // Refused no more, the same results book whole, each once.
    d->__book__(record(reply, completed));
    const auto booked = histograms();
    for (size_t i = 0; i < booked.size(); ++i) {
      // The session, project and job come first; the counters take them when they hold the time.
      const int64_t once = i < 3 || r.current ? 1 : 0;
      EXPECT_EQ(count_of(booked[i].second, "A1", "M1", "1"), count_of(before[i].second, "A1", "M1", "1") + once)
          << booked[i].first;
      EXPECT_EQ(count_of(booked[i].second, "A1", "M2", std::to_string(r.code)), once) << booked[i].first;
    }
    EXPECT_EQ(json_compact(session_json_by_rowid(session_current()->rowid)["counter"]),
              json_compact(session_current()->counter));
    EXPECT_EQ(CParcel(a).status_code(), 1);
    EXPECT_EQ(CParcel(b).status_code(), r.code);
    m1->clear();
    m2->clear();
  }
}

// A records error outside every socket's step is the booking's own: the log names the step
// (its start, the records database not being open; its commit, refused by the connection) and
// no socket. Nothing is booked, and refused no more, the same results book whole.
TEST_F(booking, ARecordsErrorAtTheStartOrTheCommitIsTheBookingsNotASockets) {
  const std::thread::id booking_thread = std::this_thread::get_id();
  // Refuses the commits of this thread only: the records' own writer may commit meanwhile.
  const auto refuse_commit = [&] {
    sqlite3_commit_hook(
        db_s_handle(),
        [](void* only) { return *static_cast<const std::thread::id*>(only) == std::this_thread::get_id() ? 1 : 0; },
        const_cast<std::thread::id*>(&booking_thread));
  };
  const auto allow_commit = [] { sqlite3_commit_hook(db_s_handle(), nullptr, nullptr); };
  struct row {
    const char* step;
    std::function<void()> refuse, allow;
    std::string logged;
  };
  const std::vector<row> rows = {
      {"commit", refuse_commit, allow_commit,
       "A1: committing the booking failed, none of the device's sockets booked: "},
      {"start", db_s_uninit, db_s_init, "A1: starting the booking failed, none of the device's sockets booked: "},
  };
  // Within the periods the counters hold, so that every histogram takes the results.
  namespace pt = boost::posix_time;
  const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const int64_t completed = (pt::time_from_string(period_counter_hourly.clear) - epoch).total_seconds() * 10'000'000;
  session_stop();
  auto d = make_device("A1", "M2");
  const std::string reply = R"({"M1": 1, "M2": 2})";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    const auto before = histograms();
    const auto rows_before = sqlite_rows(path_work() / "sessions8.db", "SELECT * FROM counter_hourly;");
    log_capture log;
    r.refuse();
    const raised caught = catch_botex([&] { d->__book__(record(reply, completed)); });
    r.allow();
    EXPECT_EQ(caught.code, BE_SQLITE) << caught.info;
    EXPECT_TRUE(log.contains(r.logged)) << testing::PrintToString(log.messages());
    EXPECT_FALSE(log.contains("booking result code")) << testing::PrintToString(log.messages());
    const auto after = histograms();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
    EXPECT_EQ(sqlite_rows(path_work() / "sessions8.db", "SELECT * FROM counter_hourly;"), rows_before);

    d->__book__(record(reply, completed));
    const auto booked = histograms();
    for (size_t i = 0; i < booked.size(); ++i) {
      EXPECT_EQ(count_of(booked[i].second, "A1", "M2", "2"), count_of(before[i].second, "A1", "M2", "2") + 1)
          << booked[i].first;
    }
  }
}

TEST_F(booking, TwoDevicesBookingAtOnceLoseNoCount) {
  auto a = make_device("A1", "M2");
  auto b = make_device("B1", "M2");
  constexpr int kRuns = 100;
  auto run = [&](const std::shared_ptr<CKaDevice>& d) {
    for (int i = 0; i < kRuns; ++i) d->__book__(record(R"({"M1": 0, "M2": 2})"));
  };
  std::thread ta(run, a), tb(run, b);
  ta.join();
  tb.join();
  for (const auto& [name, counter] : histograms()) {
    EXPECT_EQ(count_of(counter, "A1", "M1", "0"), kRuns) << name;
    EXPECT_EQ(count_of(counter, "B1", "M2", "2"), kRuns) << name;
    EXPECT_EQ(count_of(counter, "any", "", "0"), 2 * kRuns) << name;
    EXPECT_EQ(count_of(counter, "any", "", "2"), 2 * kRuns) << name;
  }
}
