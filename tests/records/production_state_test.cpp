// The production state: the one save step and the write-behind of placed chips, with the
// parcel rows and the counts they made landing together.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/json_utils.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/production_state.h"
#include "records/running.h"
#include "records/session.h"
#include "records/socket_result.h"
#include "records_test_util.h"
#include "support/gate.h"
#include "support/held_save.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "support/wait.h"

using namespace records_test;

namespace production_state_test {

class production_state : public records {
 protected:
  void SetUp() override {
    records::SetUp();
    parcel_init_next_id();
    Json::Value unit = parse("{\"info\": {}, \"qty\": 1000}");
    unit["name"] = "job";
    job_new(unit);
    unit["name"] = "session";
    session_new(unit);
    bnw_counters_open();
  }
  // The shared I/O workers are not running: the placed chips' batches need none of them.
  void TearDown() override { production_state_stop(); }

  static Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(json_parse(text, v)) << text;
    return v;
  }

  // A chip placed at its destination with its result; its id.
  static int64_t place_chip(int code) {
    const auto now = boost::posix_time::second_clock::universal_time();
    CParcel p;
    p.set_in_cell("tray$1");
    p.set_status_code(code);
    p.set_out_cell(code == 0 ? "out$1" : "ng$1");
    p.place_at(now);
    production_state_chip_placed(p.id(), [code] {
      if (code == 0) {
        job_pass_incr();
        session_pass_incr();
        bnw_counters_pass_incr();
      } else {
        job_fail_incr();
        session_fail_incr();
        bnw_counters_fail_incr();
      }
    });
    return p.id();
  }

  // The stored counts: session pass and fail, daily pass and fail, placed parcels passed and failed.
  static std::vector<std::string> stored_counts() {
    const auto rows = query(
        "SELECT (SELECT pass FROM session9), (SELECT fail FROM session9), (SELECT pass FROM counter_daily), "
        "(SELECT fail FROM counter_daily), (SELECT count(*) FROM parcel WHERE code = 0 AND place_at != ''), "
        "(SELECT count(*) FROM parcel WHERE code != 0 AND place_at != '');");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }
};

// Placed chips reach the table while the run goes on, their counts with them; nothing waits
// for the run's end.
TEST_F(production_state, PlacedChipsAreWrittenWithTheirCountsAsTheRunGoes) {
  place_chip(0);
  place_chip(0);
  place_chip(3);
  const std::vector<std::string> expected{"2", "1", "2", "1", "2", "1"};
  EXPECT_TRUE(eventually([&] { return stored_counts() == expected; })) << testing::PrintToString(stored_counts());
  EXPECT_EQ(query_one("SELECT pass || '/' || fail FROM job9;"), "2/1");
  // Written and placed: they left the live map, and the save at the end adds nothing.
  production_state_save();
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "3");
}

// Switched off, only the counting happens as the chips go; the save writes everything.
TEST_F(production_state, WithoutTheWriteBehindTheSaveWritesEverything) {
  production_state_start({.write_behind = false});
  place_chip(0);
  place_chip(5);
  running_set_int("A1.status", 2);
  production_state_flush();
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "0");
  EXPECT_EQ(query_one("SELECT pass FROM counter_daily;"), "0");
  production_state_save();
  EXPECT_EQ(stored_counts(), (std::vector<std::string>{"1", "1", "1", "1", "1", "1"}));
  EXPECT_EQ(query_one("SELECT value FROM running WHERE name = 'A1.status';"), "2");
}

// A parcel that cannot be written keeps neither the running state nor the counts from their
// rows; the save reports it, and the parcels stay live for the next write.
TEST_F(production_state, AFailingParcelWriteStillSavesTheCountsAndTheRunningState) {
  production_state_start({.write_behind = false});
  place_chip(0);
  running_set_int("A1.status", 1);
  query("CREATE TRIGGER refuse BEFORE INSERT ON parcel BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  log_capture log;
  const auto r = catch_botex([] { production_state_save(); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_TRUE(log.contains("saving the production state: parcels and records: "));
  EXPECT_EQ(query_one("SELECT pass FROM session9;"), "1");
  EXPECT_EQ(query_one("SELECT pass FROM counter_daily;"), "1");
  EXPECT_EQ(query_one("SELECT value FROM running WHERE name = 'A1.status';"), "1");
  query("DROP TRIGGER refuse;");
  production_state_save();
  EXPECT_EQ(stored_counts(), (std::vector<std::string>{"1", "0", "1", "0", "1", "0"}));
}

// Chips placed on several threads while the batches land and flushes run beside them:
// whenever the table is read, the stored counts agree with the stored parcels, and after the
// save every chip is there once.
TEST_F(production_state, ChipsFromSeveralThreadsAgreeWithTheStoredCountsWheneverRead) {
  constexpr int k_threads = 4, k_chips = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < k_chips; ++i) place_chip((i + t) % 5 == 0 ? 2 : 0);
    });
  std::vector<std::vector<std::string>> seen;
  for (int i = 0; i < 20; ++i) {
    if (i % 4 == 0) production_state_flush();
    seen.push_back(stored_counts());
  }
  for (auto& thread : threads) thread.join();
  production_state_save();
  for (const auto& counts : seen) {
    ASSERT_EQ(counts.size(), 6u);
    EXPECT_EQ(counts[0], counts[4]) << testing::PrintToString(counts);
    EXPECT_EQ(counts[1], counts[5]) << testing::PrintToString(counts);
    EXPECT_EQ(counts[2], counts[4]) << testing::PrintToString(counts);
    EXPECT_EQ(counts[3], counts[5]) << testing::PrintToString(counts);
  }
  const int failed = k_threads * k_chips / 5;
  const std::string pass = std::to_string(k_threads * k_chips - failed), fail = std::to_string(failed);
  EXPECT_EQ(stored_counts(), (std::vector<std::string>{pass, fail, pass, fail, pass, fail}));
  EXPECT_EQ(query_one("SELECT count(DISTINCT rowid) FROM parcel;"), std::to_string(k_threads * k_chips));
}

// A device books a result after the run let go of its session, while a save is under way: the
// save has copied the rows and waits for the connection behind a parcel write. The result
// must reach the stored session and counters, not be overwritten by the save's older copy.
TEST_F(production_state, ALateResultBookedDuringASaveIsNotOverwrittenByIt) {
  production_state_start({.write_behind = false});
  const int64_t sid = session_current()->rowid;
  session_stop();
  CParcel live;
  live.set_in_cell("tray$1");
  const auto now = boost::posix_time::second_clock::universal_time();
  // The save has copied the rows and waits behind a parcel write that holds the connection.
  held_save save;
  EXPECT_TRUE(save.waiting());
  std::atomic<pid_t> booker{0};
  std::thread book([&] {
    booker = this_thread_tid();
    EXPECT_FALSE(socket_results_book(sid, "A1", {{"S1", 7}}, now));
  });
  // The booking waits for the writer's lock, which the save holds.
  EXPECT_TRUE(eventually([&] { return booker != 0 && thread_asleep(booker); }));
  save.release();
  book.join();
  const std::string booked = R"({"A1":{"S1":{"7":1}},"any":{"7":1}})";
  EXPECT_EQ(query_one("SELECT counter FROM session9;"), booked);
  EXPECT_EQ(query_one("SELECT counter FROM counter_daily;"), booked);
}

// The writer thread starts with its settings, stops and starts again in one process. A stop
// ends the gathering at once and writes what is queued.
TEST_F(production_state, TheWriterStartsStopsAndStartsAgainAndAStopWritesWhatIsQueued) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    production_state_start({.write_behind = true, .gather = std::chrono::milliseconds(1)});
    place_chip(0);
    const std::string placed = std::to_string(2 * round - 1);
    EXPECT_TRUE(eventually([&] { return query_one("SELECT count(*) FROM parcel;") == placed; }));
    production_state_stop();
    production_state_start({.write_behind = true, .gather = std::chrono::hours(1)});
    place_chip(0);
    production_state_stop();
    EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), std::to_string(2 * round));
    EXPECT_EQ(query_one("SELECT pass FROM session9;"), std::to_string(2 * round));
  }
}

// After a stop no writer thread runs until the next start: a chip placed then is written by its
// caller before the call returns, and no thread is started that nothing would join. With the
// records database closed that write fails and says so; the database opened again starts a
// writer of its own with nothing queued.
TEST_F(production_state, AfterTheStopAPlacedChipIsWrittenByItsCallerAndNoWriterStarts) {
  production_state_stop();
  const int threads = threads_of_this_process();
  place_chip(3);
  EXPECT_EQ(stored_counts(), (std::vector<std::string>{"0", "1", "0", "1", "0", "1"}));
  EXPECT_EQ(threads_of_this_process(), threads);

  // Started again, the writer gathers: nothing is written until its stop.
  production_state_start({.write_behind = true, .gather = std::chrono::hours(1)});
  place_chip(0);
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "1");
  production_state_stop();
  EXPECT_EQ(stored_counts(), (std::vector<std::string>{"1", "1", "1", "1", "1", "1"}));

  // The records service stops, a chip is placed, the service starts again.
  db_s_uninit();
  {
    log_capture log;
    place_chip(0);
    EXPECT_TRUE(log.contains("writing 1 placed chips: "));
  }
  EXPECT_EQ(threads_of_this_process(), threads);
  db_s_init();
  parcel_init_next_id();
  EXPECT_EQ(threads_of_this_process(), threads + 1);
  place_chip(0);
  EXPECT_TRUE(eventually([] { return query_one("SELECT count(*) FROM parcel;") == "3"; }));
  production_state_stop();
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "3");
}

}  // namespace production_state_test
