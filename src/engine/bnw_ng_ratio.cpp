#include "engine/bnw_ng_ratio.h"

#include <cfloat>
#include <cmath>

#include <json/value.h>
#include <sqlite3.h>

#include "config/config.h"
#include "core/bnw_texts.h"
#include "core/botex.h"
#include "core/db_script.h"
#include "core/db_stmt.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"

namespace {

const char* const ng_ratio_table_sql =
    "\nBEGIN TRANSACTION;\n\n CREATE TABLE IF NOT EXISTS `codes` (\n\t`socket`\tTEXT,\n\t`code`\tINTEGER,\n\t`ts`\t"
    "DATETIME DEFAULT (datetime('now'))\n);\nCOMMIT;\n        ";

const char* const ng_ratio_insert_sql = "insert into codes(socket, code) values (?, ?);";

const char* const ng_ratio_window_sql =
    "\nSELECT\n\tcode, count(code)\nFROM\n\t(SELECT * from codes ORDER BY ROWID DESC LIMIT ?)\nGROUP BY code;\n";

// Engine thread only: the session hooks, the output step and the run's step.
sqlite3* ng_db = nullptr;
int32_t ng_failed_results = 0;

// A record or check outside a session is refused plainly rather than handed to SQLite.
sqlite3* ng_open_db() {
  if (!ng_db) BOTEX_THROW(BE_SQLITE, botex_info_json("ng ratio database not open"));
  return ng_db;
}

}  // namespace

sqlite3* ng_ratio_db_handle() { return ng_db; }

void ng_ratio_db_open() {
  // A session that ended without its stop hook must not leave its connection behind.
  if (ng_db) {
    sqlite3_close_v2(ng_db);
    ng_db = nullptr;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A handle that failed to open still carries the error; it goes with the raise.
    Json::Value payload = db ? sqlite_error_json(db) : botex_info_json(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    BOTEX_THROW(BE_SQLITE, payload);
  }
  ng_db = db;
  DB_EXEC_SCRIPT(ng_db, ng_ratio_table_sql, "");
  ng_failed_results = 0;
}

void ng_ratio_db_close() {
  const int rc = sqlite3_close(ng_db);
  if (rc != SQLITE_OK)
    BOTEX_THROW(BE_GENERIC, botex_info_json("sqlite3_close failed (code: " + std::to_string(rc) + ")."));
  ng_db = nullptr;
  ng_failed_results = 0;
}

void ng_ratio_record(const std::string& socket, int32_t code) {
  auto insert = DB_STMT(ng_open_db(), ng_ratio_insert_sql);
  insert.bind_text(1, socket).bind_int(2, code);
  insert.step_done();
  insert.finalize();
  if (code != 0) ++ng_failed_results;
}

int32_t bnw_take_result_count() {
  const int32_t n = ng_failed_results;
  ng_failed_results = 0;
  return n;
}

void ng_ratio_check() {
  const double ratio = conf_automatic_dynamic_ng_ratio_check();
  const int32_t valid = conf_automatic_dynamic_ng_ratio_valid();
  if (!(ratio > DBL_EPSILON)) return;

  int64_t total = 0, passes = 0;
  {
    auto window = DB_STMT(ng_open_db(), ng_ratio_window_sql);
    window.bind_int(1, valid);
    while (window.step()) {
      const int64_t count = window.column_int64(1);
      total += count;
      if (window.column_int64(0) == 0) passes += count;
    }
    window.finalize();
  }
  const int64_t fails = total - passes;
  // An empty window (N = 0, or no chip yet) has no share of failures.
  if (total == 0 || total < valid) return;
  if (static_cast<double>(fails) / static_cast<double>(total) <= ratio) return;

  Json::Value logged;
  logged["fail"] = static_cast<Json::Int64>(fails);
  logged["pass"] = static_cast<Json::Int64>(passes);
  logged["target"] = static_cast<Json::Int64>(std::trunc(ratio));
  logged["valid"] = valid;
  BOT_LOG(error) << json_compact(logged);
  BOTEX_THROW(BE_GENERIC,
              botex_info_json(translate_text("Dynamic NG Ratio counted to {1}% in last {2} chips.", ratio * 100, valid)));
}
