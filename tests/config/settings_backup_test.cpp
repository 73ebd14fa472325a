// Backup rotation beside the live file, and the restore of a damaged file.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/settings.h"
#include "config/settings_db.h"
#include "core/botex.h"
#include "core/db_stmt.h"
#include "core/io_service.h"
#include "core/json_utils.h"
#include "settings_test_util.h"
#include "support/log_capture.h"
#include "support/expect.h"

namespace fs = boost::filesystem;
using settings_test::env;
using settings_test::query_one;

namespace {

fs::path copy_path(int n) { return path_work() / db_settings_backup_name(n); }

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p.string()) << text; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utc_today() { return boost::gregorian::to_iso_extended_string(boost::gregorian::day_clock::universal_day()); }

// Not a database, and long enough that SQLite reads a header from it.
const std::string garbage(4096, 'x');

TEST(SettingsBackup, SevenBackupsKeepSixCopiesNewestFirst) {
  env e("tq05ex");
  db_settings_init();
  for (int i = 0; i < 7; ++i) {
    settings_test::query(e.db_path(), "INSERT OR REPLACE INTO settings (name, value) VALUES ('round', '" +
                                          std::to_string(i) + "');");
    db_settings_backup();
  }
  for (int n = 0; n <= 5; ++n) {
    ASSERT_TRUE(fs::exists(copy_path(n))) << n;
    EXPECT_EQ(query_one(copy_path(n), "SELECT value FROM settings WHERE name = 'round';"), std::to_string(6 - n));
  }
  EXPECT_FALSE(fs::exists(copy_path(6)));
  EXPECT_EQ(db_settings_backup_name(3), "settings05ex.db.3");
}

TEST(SettingsBackup, GapsMoveUpWithTheOthers) {
  env e("tq05ex");
  db_settings_init();
  write_file(copy_path(0), "c0");
  write_file(copy_path(1), "c1");
  write_file(copy_path(3), "c3");
  db_settings_backup();
  EXPECT_EQ(read_file(copy_path(1)), "c0");
  EXPECT_EQ(read_file(copy_path(2)), "c1");
  EXPECT_EQ(read_file(copy_path(4)), "c3");
  EXPECT_FALSE(fs::exists(copy_path(3)));
  EXPECT_FALSE(fs::exists(copy_path(5)));
  EXPECT_EQ(query_one(copy_path(0), "SELECT count(*) FROM settings;"), "94");
}

TEST(SettingsBackup, DamagedFileIsMovedAsideAndTheNewestCopyTakesItsPlace) {
  env e("tq05ex");
  // East of Greenwich the local date runs ahead of the UTC date for most of the day.
  e.home.env().set("TZ", "Pacific/Kiritimati");
  db_settings_init();
  db_settings_close();
  fs::copy_file(e.db_path(), copy_path(1));
  fs::copy_file(e.db_path(), copy_path(2));
  write_file(e.db_path(), garbage);
  write_file(fs::path(e.db_path().string() + "-journal"), "stale journal");

  log_capture log;
  const raised thrown = catch_botex([&] { db_settings_init(); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.code, BE_GENERIC);
  EXPECT_TRUE(log.contains("Found an error with message:\\n" + e.db_path().string() + ": DB/Session is restored."));
  // What the machine initialisation shows the operator names the file.
  EXPECT_EQ(thrown.info, e.db_path().string() + ": DB/Session is restored.\nPlease restart this application.");
  EXPECT_EQ(thrown.text, "Found an error with message:\n" + e.db_path().string() +
                             ": DB/Session is restored.\nPlease restart this application.");
  EXPECT_EQ(db_settings_handle(), nullptr);
  const fs::path folder = path_work() / "backups" / utc_today();
  EXPECT_EQ(db_settings_backup_stamp(), utc_today());
  EXPECT_EQ(read_file(folder / "settings05ex.db"), garbage);
  EXPECT_FALSE(fs::exists(fs::path(e.db_path().string() + "-journal")));
  EXPECT_FALSE(fs::exists(copy_path(1)));
  EXPECT_TRUE(fs::exists(copy_path(2)));

  // The next start opens the restored copy.
  db_settings_init();
  EXPECT_EQ(e.count("SELECT count(*) FROM settings;"), 94);
}

TEST(SettingsBackup, RestoreTakesCopiesInOrderFromZero) {
  env e("tq05ex");
  for (int n : {5, 3, 4}) write_file(copy_path(n), "c" + std::to_string(n));
  // A journal or log left beside the damaged file goes with it, so SQLite cannot roll it
  // into the copy that takes its place.
  write_file(e.db_path(), "damaged");
  write_file(fs::path(e.db_path().string() + "-journal"), "j");
  write_file(fs::path(e.db_path().string() + "-wal"), "w");
  write_file(fs::path(e.db_path().string() + "-shm"), "s");
  EXPECT_TRUE(db_settings_restore());
  EXPECT_EQ(read_file(e.db_path()), "c3");
  const fs::path folder = path_work() / "backups" / utc_today();
  EXPECT_EQ(read_file(folder / "settings05ex.db"), "damaged");
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_TRUE(fs::exists(folder / (std::string("settings05ex.db") + suffix))) << suffix;
    EXPECT_FALSE(fs::exists(fs::path(e.db_path().string() + suffix))) << suffix;
  }
  EXPECT_TRUE(db_settings_restore());
  EXPECT_EQ(read_file(e.db_path()), "c4");
  EXPECT_EQ(read_file(path_work() / "backups" / utc_today() / "settings05ex.db"), "c3");
}

TEST(SettingsBackup, DamagedFileWithoutCopiesStartsAfreshNextTime) {
  env e("tq03");
  write_file(e.db_path(), garbage);
  const raised thrown = catch_botex([&] { db_settings_init(); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.info,
            e.db_path().string() + ": DB/Session is Not restored. Using default.\nPlease restart this application.");
  EXPECT_FALSE(fs::exists(e.db_path()));
  db_settings_init();
  EXPECT_EQ(e.count("SELECT count(*) FROM settings;"), 234);
}

TEST(SettingsBackup, FailingVacuumRaisesBeforeAnyCopyIsTouched) {
  env e("tq05ex");
  db_settings_init();
  db_settings_backup();
  const std::string first = read_file(copy_path(0));
  ASSERT_EQ(sqlite3_exec(db_settings_handle(), "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
  log_capture log;
  const raised thrown = catch_botex([&] { db_settings_backup(); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.code, BE_SQLITE);
  EXPECT_NE(thrown.info.find("cannot VACUUM from within a transaction"), std::string::npos)
      << json_compact(thrown.payload);
  EXPECT_TRUE(log.contains("sql: VACUUM;"));
  EXPECT_FALSE(fs::exists(copy_path(1)));
  EXPECT_EQ(read_file(copy_path(0)), first);
  // The failed statement is gone: the connection closes cleanly once the transaction ends.
  ASSERT_EQ(sqlite3_exec(db_settings_handle(), "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_next_stmt(db_settings_handle(), nullptr), nullptr);
  db_settings_backup();
  EXPECT_TRUE(fs::exists(copy_path(1)));
}

TEST(SettingsBackup, BackupsWaitForPutsAndReadsOnOtherThreads) {
  env e("tq05ex");
  db_settings_init();
  io_service_start();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Paced: each put adds a history row, and a writer at full speed grows the file that every
    // backup vacuums and copies without bound, while a put now and then is all the overlap needs.
    for (int64_t i = 0; !done; ++i) {
      settings_put_int("backup.put", i);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {
    // Names never cached, so every call reads the database.
    for (int i = 0; !done; ++i) settings_has_text("backup.read." + std::to_string(i));
  });
  threads.emplace_back([&] {
    // A read that stays mid-step for a moment.
    while (!done) {
      auto st = DB_STMT(db_settings_handle(), "SELECT name FROM settings;");
      st.step();
      std::this_thread::yield();
      st.finalize();
    }
  });
  std::vector<std::string> failures;
  for (int i = 0; i < 8; ++i) {
    const thrown_any r = catch_any([] { db_settings_backup(); });
    if (r.thrown) failures.push_back(r.text);
  }
  done = true;
  for (auto& t : threads) t.join();
  io_service_stop();
  io_service_thread_join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_TRUE(fs::exists(copy_path(5)));
}

TEST(SettingsBackup, CloseWithoutConnectionDoesNothing) {
  env e("tq05ex");
  db_settings_close();
  db_settings_init();
  db_settings_close();
  db_settings_close();
  EXPECT_EQ(db_settings_handle(), nullptr);
}

}  // namespace
