// The typed settings store: caches, write-behind in put order, erase, dump, read/write log.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings.h"
#include "config/settings_db.h"
#include "core/botex.h"
#include "core/io_service.h"
#include "core/json_utils.h"
#include "settings_test_util.h"
#include "support/log_capture.h"
#include "support/expect.h"

using settings_test::env;
using settings_test::query_one;

namespace {

// Exercises puts, reads and erases of the settings store and compares what callers see with what
// reaches the file. A put changes the cache at once and queues a job that writes the row and adds
// a history row, so the number of history rows tells how many writes took place. The jobs run on
// the threads of io_workers where a test creates one; otherwise they wait until db_settings_close
// writes them. Tests without workers can therefore look at the file before and after the write.
// With workers running, results are polled through eventually.
int history_rows(const env& e, const std::string& name) {
  return e.count("SELECT count(*) FROM history WHERE name = '" + name + "';");
}

// Runs the shared I/O service with extra workers and stops it before the test's end.
struct io_workers {
  std::vector<std::thread> extra;
  explicit io_workers(int more = 0) {
    io_service_start();
    for (int i = 0; i < more; ++i) extra.emplace_back([] { io_service().run(); });
  }
  // The service must be stopped before the joins, because run() in the extra threads may not
  // return until then. Leaving out a join would end the program, as destroying a joinable
  // std::thread calls std::terminate.
  ~io_workers() {
    io_service_stop();
    io_service_thread_join();
    for (auto& t : extra) t.join();
  }
};

TEST(SettingsStore, PutReturnsBeforeTheRowIsWrittenAndCloseWritesItStill) {
  env e("tq05ex");
  db_settings_init();
  // No I/O workers: the jobs stay queued.
  settings_put_text("Ref.ord", "1 2 3");
  settings_put_int("last_job", 42);
  settings_put_real("scale", 0.25);
  EXPECT_EQ(settings_get_text("Ref.ord", "x"), "1 2 3");
  EXPECT_EQ(settings_get_int("last_job", 0), 42);
  EXPECT_EQ(settings_get_real("scale", 0), 0.25);
  // No job has run yet, so the file still holds the seeded value although the read above returns
  // the new one.
  EXPECT_EQ(e.value_of("Ref.ord"), "91.016 263.529 0.000");
  EXPECT_EQ(e.value_of("last_job"), "<none>");

  db_settings_close();
  EXPECT_EQ(e.value_of("Ref.ord"), "1 2 3");
  EXPECT_EQ(e.value_of("last_job"), "42");
  EXPECT_EQ(e.value_of("scale"), "0.25");
  EXPECT_EQ(history_rows(e, "last_job"), 1);
  EXPECT_EQ(query_one(e.db_path(), "SELECT typeof(value) FROM settings WHERE name = 'scale';"), "text");
}

TEST(SettingsStore, WorkersWriteTheRowAndItsHistory) {
  env e("tq05ex");
  db_settings_init();
  // Declared after env and so destroyed before it: the workers are joined by the time env closes
  // the database.
  io_workers io;
  log_capture log;
  // This value does not fit in 32 bits, so it shows that the whole path keeps 64.
  settings_put_int("counter", 5000000000);
  ASSERT_TRUE(eventually([&] { return history_rows(e, "counter") == 1; }));
  EXPECT_EQ(e.value_of("counter"), "5000000000");
  EXPECT_TRUE(eventually([&] { return log.count("db # counter -(w)-> 5000000000") == 2; }));
}

TEST(SettingsStore, ManyAlternatingPutsLeaveTheLastValueWithSeveralWorkers) {
  env e("tq05ex");
  db_settings_init();
  {
    io_workers io(4);
    // Each put differs from the one before, so none is skipped as unchanged and 1000 history rows
    // are due. The last index, 999, is odd. If the workers ran jobs out of put order, "even" could
    // end up in the row.
    for (int i = 0; i < 1000; ++i) settings_put_text("flip", i % 2 ? "odd" : "even");
    ASSERT_TRUE(eventually([&] { return history_rows(e, "flip") == 1000; }));
    EXPECT_EQ(e.value_of("flip"), "odd");
    // Nothing waits for these puts. Jobs still queued when the workers stop are left for the close
    // below, which must end with 999.
    for (int i = 0; i < 1000; ++i) settings_put_int("n", i);
  }
  db_settings_close();
  EXPECT_EQ(e.value_of("n"), "999");
  // A restart sees the same.
  db_settings_init();
  EXPECT_EQ(e.value_of("flip"), "odd");
  EXPECT_EQ(e.value_of("n"), "999");
}

TEST(SettingsStore, UnchangedPutsWriteNothing) {
  env e("tq05ex");
  db_settings_init();
  settings_put_text("same", "v");
  settings_put_text("same", "v");
  settings_put_text("Ref.ord", "91.016 263.529 0.000");  // equal to its row, not cached yet
  settings_put_int("zero", 0);
  db_settings_close();
  EXPECT_EQ(history_rows(e, "same"), 1);
  // Checked before the next open, because an open archives names without history and would add a
  // row for Ref.ord.
  EXPECT_EQ(history_rows(e, "Ref.ord"), 0);

  db_settings_init();
  // Since -0.0 compares equal to 0.0, the put counts as unchanged, and the single history row is
  // still that of the int put.
  settings_put_real("zero", -0.0);  // the row reads as 0.0
  db_settings_close();
  EXPECT_EQ(history_rows(e, "zero"), 1);
}

TEST(SettingsStore, NonFiniteRealsAreRefusedBeforeAnythingIsCachedOrQueued) {
  env e("tq05ex");
  db_settings_init();
  settings_put_real("gain", 1.5);
  log_capture log;
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // One name has a cached value and the other has none, so the checks below cover both keeping
    // the old value and caching nothing.
    for (const char* name : {"gain", "fresh"}) {
      std::string info = "(no botex)";
      // Start values that match neither expectation, so a put that fails to throw is caught by the
      // checks below.
      BOT_ERROR code = BE_NONERROR;
      try {
        settings_put_real(name, bad);
      } catch (const botex& x) {
        code = botex_code(x);
        info = botex_payload(x)["info"].asString();
      }
      EXPECT_EQ(code, BE_GENERIC) << name << " " << bad;
      EXPECT_EQ(info, "bad arguments.") << name << " " << bad;
    }
  }
  EXPECT_EQ(settings_get_real("gain", 0), 1.5);
  // Getting the default 7 back shows that no refused value was cached under this name.
  EXPECT_EQ(settings_get_real("fresh", 7), 7);
  db_settings_close();
  EXPECT_EQ(e.value_of("gain"), "1.5");
  EXPECT_EQ(e.value_of("fresh"), "<none>");
  EXPECT_EQ(history_rows(e, "gain"), 1);
  EXPECT_FALSE(log.contains("constraint failed"));
}

TEST(SettingsStore, DefaultIsCachedButNeverWritten) {
  env e("tq05ex");
  db_settings_init();
  EXPECT_EQ(settings_get_text("absent", "first"), "first");
  // The first read cached its default, so the default passed here is ignored.
  EXPECT_EQ(settings_get_text("absent", "second"), "first");
  EXPECT_EQ(settings_get_real("absent_r", 1.5), 1.5);
  EXPECT_EQ(settings_get_real("absent_r", 2.5), 1.5);
  EXPECT_FALSE(settings_has_text("absent_too"));
  db_settings_close();
  EXPECT_EQ(e.value_of("absent"), "<none>");
  EXPECT_EQ(e.value_of("absent_r"), "<none>");
}

TEST(SettingsStore, EraseIsImmediateAndBeatsAnEarlierQueuedPut) {
  env e("tq05ex");
  db_settings_init();
  log_capture log;
  settings_put_text("Nozzle1.ord", "5 5 5");  // queued: no workers
  settings_erase_text("Nozzle1.ord");
  // The erase has reached the file although no worker is running.
  EXPECT_EQ(e.value_of("Nozzle1.ord"), "<none>");
  // The cached "5 5 5" must be gone as well, otherwise it would be returned instead of the
  // default.
  EXPECT_EQ(settings_get_text("Nozzle1.ord", "0 0 0"), "0 0 0");
  settings_erase_int("never_there");
  EXPECT_TRUE(log.contains("db # never_there -(d)-> "));
  // Closing writes whatever is still queued, so a put job that outlived the erase would bring the
  // row back here.
  db_settings_close();
  EXPECT_EQ(e.value_of("Nozzle1.ord"), "<none>");
  // The put's history stays; the erase adds none.
  EXPECT_EQ(history_rows(e, "Nozzle1.ord"), 1);
}

TEST(SettingsStore, TypesAreCachedApartAndDumpedRealOverIntOverText) {
  env e("tq05ex");
  db_settings_init();
  // The dump is built from cached values, not from the rows, so it is null although the database
  // has been seeded.
  EXPECT_TRUE(settings_dump_json().isNull());
  settings_put_text("both", "text");
  settings_put_real("both", 1.5);
  settings_put_text("ti", "text");
  settings_put_int("ti", 7);
  settings_put_int("big", 5000000000);
  settings_put_text("t", "plain");
  const Json::Value dump = settings_dump_json();
  EXPECT_EQ(dump["both"], Json::Value(1.5));
  EXPECT_EQ(dump["ti"], Json::Value(7));
  EXPECT_EQ(dump["big"].asInt64(), 5000000000);
  EXPECT_EQ(dump["t"], Json::Value("plain"));
  // Six puts but four names, as "both" and "ti" were each put with two types.
  EXPECT_EQ(dump.size(), 4u);
  // The text cache keeps its own entry whatever the other types did.
  EXPECT_EQ(settings_get_text("ti", ""), "text");
}

TEST(SettingsStore, ReadAndWriteAreLoggedForWholeNameMatchesOnly) {
  env e("tq05ex");
  db_settings_init();
  // The option is a pattern that must match the whole name: "." matches "a" and "b" but not "ab".
  machine_conf.log_options_with = ".";
  log_capture log;
  settings_get_text("a", "x");
  settings_get_text("a", "y");
  settings_get_text("ab", "x");
  settings_put_text("b", "1");
  settings_put_text("b", "1");
  // The second read passes "y" but is logged with the cached "x".
  EXPECT_EQ(log.count("_DB_READ_(a) => x"), 2);
  EXPECT_FALSE(log.contains("_DB_READ_(ab)"));
  // The repeated put is logged too, although it changes nothing.
  EXPECT_EQ(log.count("_DB_WRITE_(b) <= 1"), 2);

  machine_conf.log_options_with = "Ref";
  settings_get_text("Ref.ord", "");
  EXPECT_FALSE(log.contains("_DB_READ_(Ref.ord)"));
  // As a pattern this reads Ref, a literal dot, then any text, so it covers all of Ref.ord, which
  // "Ref" alone did not.
  machine_conf.log_options_with = "Ref\\..*";
  settings_get_text("Ref.ord", "");
  EXPECT_TRUE(log.contains("_DB_READ_(Ref.ord) => 91.016 263.529 0.000"));
}

TEST(SettingsStore, FailedReadCachesNothing) {
  env e("tq05ex");
  log_capture log;
  // The database has not been opened yet, so the read raises instead of falling back to the
  // default.
  const raised thrown = catch_botex([&] { settings_get_text("Ref.ord", "default"); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.code, BE_SQLITE);
  EXPECT_EQ(json_compact(thrown.payload), R"({"info":"settings db is not open"})");
  // Raised before any statement is made, so there is no statement to log.
  EXPECT_FALSE(log.contains("sql: "));
  db_settings_init();
  // Had the failed read cached its default, "default" would come back here instead of the row.
  EXPECT_EQ(settings_get_text("Ref.ord", "default"), "91.016 263.529 0.000");
}

TEST(SettingsStore, FailingWriteJobIsLoggedAndTheWorkerLivesOn) {
  env e("tq05ex");
  db_settings_init();
  // Without this table the job can still write the settings row but fails on its history row.
  settings_test::query(e.db_path(), "DROP TABLE history;");
  io_workers io;
  log_capture log;
  settings_put_text("first", "1");
  // The record names the database's file.
  const std::string failed = e.db_path().string() + ": settings write of first failed";
  ASSERT_TRUE(eventually([&] { return e.value_of("first") == "1" && log.contains(failed); }));
  // A second job reaching the file shows that the error did not end the thread that runs the jobs.
  settings_put_text("second", "2");
  EXPECT_TRUE(eventually([&] { return e.value_of("second") == "2"; }));
  EXPECT_TRUE(log.contains("BE_SQLITE] "));
}

TEST(SettingsStore, JobsPutAfterCloseAreDropped) {
  env e("tq05ex");
  db_settings_init();
  // Caches "0" for this name. A put of an uncached name is compared with its row, which cannot be
  // read once the database is closed.
  EXPECT_EQ(settings_get_text("late", "0"), "0");
  db_settings_close();
  log_capture log;
  settings_put_text("late", "1");
  // No workers run here, so this call is what gets the queued job handled; without a connection it
  // is dropped and logged.
  settings_jobs_finish([] {});
  EXPECT_TRUE(log.contains("dropped write of late"));
}

}  // namespace
