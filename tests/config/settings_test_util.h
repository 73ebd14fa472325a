#pragma once
// Shared by the settings tests: a fresh work folder for one model and a second,
// independent connection to look at what really reached the file.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/settings_db.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"

namespace settings_test {

using rows_t = sqlite_rows_t;

// Runs sql on its own connection; NULL cells read as "<null>". While the store's
// connection is open, ask through it instead: a second connection would take file locks
// that the store's writes then run into.
inline rows_t query(const boost::filesystem::path& file, const std::string& sql) {
  sqlite3* shared = db_settings_handle();
  if (shared && boost::filesystem::absolute(file).string() == sqlite3_db_filename(shared, "main"))
    return sqlite_rows(shared, sql);
  return sqlite_rows(file, sql);
}

// The single cell of a one-row answer, or "<none>".
inline std::string query_one(const boost::filesystem::path& file, const std::string& sql) {
  auto rows = query(file, sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

struct env {
  test_home home;
  explicit env(const std::string& model = "tq05ex") : home(model) { paths_setup(); }
  ~env() { db_settings_close(); }
  boost::filesystem::path db_path() const { return path_work() / ("settings" + machine_code_s() + ".db"); }
  std::string value_of(const std::string& name) const {
    return query_one(db_path(), "SELECT value FROM settings WHERE name = '" + name + "';");
  }
  int count(const std::string& sql) const { return std::stoi(query_one(db_path(), sql)); }
};

}  // namespace settings_test
