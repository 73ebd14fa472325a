#pragma once
// Shared by the records tests: a fresh work folder with the settings and records
// databases open, and a second connection to see what really reached the file.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/settings_db.h"
#include "core/botex.h"
#include "core/paths.h"
#include "records/db_s.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"
#include "support/expect.h"

namespace records_test {

namespace fs = boost::filesystem;
using rows_t = sqlite_rows_t;

// Runs sql on its own connection; NULL cells read as "<null>".
inline rows_t query(const std::string& sql, const fs::path& file = path_work() / "sessions8.db") {
  return sqlite_rows(file, sql);
}

inline std::string query_one(const std::string& sql) {
  auto rows = query(sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

inline void write_file(const fs::path& file, const std::string& content) {
  FILE* f = std::fopen(file.string().c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string read_file(const fs::path& file) {
  std::string out;
  FILE* f = std::fopen(file.string().c_str(), "rb");
  if (!f) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline void set_tz(const std::string& zone) {
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
}

// A work folder with the settings database open; the records database is opened by
// the test (open_records) or by the fixture's caller.
struct env {
  test_home home;
  env() {
    paths_setup();
    db_settings_init();
  }
  ~env() {
    db_s_uninit();
    db_settings_close();
  }
  fs::path work() const { return path_work(); }
};

class records : public ::testing::Test {
 protected:
  void SetUp() override { db_s_init(); }
  env e;
};

}  // namespace records_test
