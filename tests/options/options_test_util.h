#pragma once
// Shared by the option tests: a fresh work folder for one model with the settings database
// open (and the records database on request), a recorder of the option-change signal, and
// a look at the rows that really reached the settings file.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/settings.h"
#include "config/settings_db.h"
#include "core/botex.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "support/expect.h"
#include "options/options_signal.h"
#include "records/db_s.h"
#include "support/test_env.h"

namespace options_test {

struct env {
  test_home home;
  explicit env(const std::string& model = "tq05a") : home(model) {
    paths_setup();
    db_settings_init();
  }
  ~env() {
    db_s_uninit();
    db_settings_close();
  }
  std::string db_file() const { return (path_work() / ("settings" + machine_code_s() + ".db")).string(); }

  // Runs sql on a connection of its own; the first column of every row, NULL as "<null>".
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open(db_file().c_str(), &db) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
      sqlite3_close(db);
      return out;
    }
    char* message = nullptr;
    auto collect = [](void* o, int, char** values, char**) {
      static_cast<std::vector<std::string>*>(o)->push_back(values[0] ? values[0] : "<null>");
      return 0;
    };
    if (sqlite3_exec(db, sql.c_str(), collect, &out, &message) != SQLITE_OK) ADD_FAILURE() << sql << ": " << message;
    sqlite3_free(message);
    sqlite3_close(db);
    return out;
  }

  // Names of the settings rows after every queued write has reached the file.
  std::vector<std::string> rows_like(const std::string& pattern) const {
    settings_jobs_finish([] {});
    return column("SELECT name FROM settings WHERE name LIKE '" + pattern + "' ORDER BY name;");
  }

  // A row written behind the store's back (as another program or an old version would).
  void write_row(const std::string& name, const std::string& value_sql) const {
    column("INSERT OR REPLACE INTO settings (name, value) VALUES ('" + name + "', " + value_sql + ");");
  }
};

// Records every emission of the option-change signal while it lives.
struct signal_log {
  std::vector<std::vector<std::string>> calls;
  boost::signals2::scoped_connection conn;
  signal_log() : conn(options_changed.connect([this](const std::vector<std::string>& n) { calls.push_back(n); })) {}
};

}  // namespace options_test
