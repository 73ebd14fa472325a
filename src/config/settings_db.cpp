#include "config/settings_db.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <sqlite3.h>

#include "config/settings.h"
#include "config/settings_seed.h"
#include "core/botex.h"
#include "core/db_stmt.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "core/bnw_texts.h"

namespace fs = boost::filesystem;

const char* const db_settings_schema_sql =
    "PRAGMA synchronous = OFF;\n"
    "BEGIN TRANSACTION;\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS `property` (\n"
    "\t`name`\tTEXT UNIQUE NOT NULL,\n"
    "\t`value`\tTEXT,\n"
    "\t`ts`\tDATETIME DEFAULT (datetime('now'))\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS `settings` (\n"
    "\t`name`\tTEXT UNIQUE NOT NULL,\n"
    "\t`value`\tTEXT,\n"
    "\t`ts`\tDATETIME DEFAULT (datetime('now'))\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS `history` (\n"
    "\t`name`\tTEXT NOT NULL,\n"
    "\t`value`\tTEXT NOT NULL,\n"
    "\t`ts`\tDATETIME NOT NULL\n"
    ");\n"
    "\n"
    "COMMIT;\n";

const char* const db_settings_history_sql =
    "BEGIN TRANSACTION; INSERT into history(name, value, ts) SELECT name, value, ts FROM settings where not "
    "EXISTS(SELECT 1 from history where history.name = settings.name);COMMIT;";

namespace {

std::atomic<sqlite3*> g_db{nullptr};
// Serialises open, close and backup only; the store works beside it.
std::mutex g_db_mutex;

path live_file_name() { return path("settings" + machine_code_s() + ".db"); }

[[noreturn]] void throw_sqlite(sqlite3* db) { BOTEX_THROW(BE_SQLITE, sqlite_error_json(db)); }

[[noreturn]] void throw_generic(const char* text) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(text));
}

[[noreturn]] void damaged_file(sqlite3* db) {
  sqlite3_close(db);
  g_db = nullptr;
  if (db_settings_restore()) throw_generic("DB/Session is restored.\nPlease restart this application.");
  throw_generic("DB/Session is Not restored. Using default.\nPlease restart this application.");
}

bool is_damaged(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB; }

int collect_rows(void* out, int columns, char** values, char**) {
  auto* rows = static_cast<std::vector<std::string>*>(out);
  for (int i = 0; i < columns; ++i) rows->push_back(values[i] ? values[i] : "");
  return 0;
}

// One setup text in one call. A text that fails inside its transaction is rolled back,
// so the connection is not left with a half-done transaction open.
void exec_setup_text(sqlite3* db, const std::string& sql, bool script) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  Json::Value payload = sqlite_error_json(db);  // before the rollback overwrites it
  BOT_LOG(error) << "sqlite sql: " << (script ? "\n" : "") << sql;
  BOT_LOG(fatal) << "sqlite: " << (message ? message : "");
  sqlite3_free(message);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  BOTEX_THROW(BE_SQLITE, payload);
}

// A damaged file's journal or write-ahead log must go with it: left behind, SQLite would
// roll it into the copy that takes the file's place.
const char* const sidecar_suffixes[] = {"", "-journal", "-wal", "-shm"};

}  // namespace

sqlite3* db_settings_handle() { return g_db.load(); }

void db_settings_open(const path& file) {
  BOT_LOG(debug) << "using settings/sqlite db: " << file;
  sqlite3* db = nullptr;
  // The connection is shared by every thread: insist on the serialized mode.
  const int rc = sqlite3_open_v2(file.string().c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  g_db = db;
  if (is_damaged(rc)) damaged_file(db);
  if (rc != SQLITE_OK) throw_sqlite(db);

  // The C interface only; the SQL function load_extension() stays off.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) throw_sqlite(db);

  std::vector<std::string> rows;
  const int check = sqlite3_exec(db, "PRAGMA integrity_check;", collect_rows, &rows, nullptr);
  if (is_damaged(check)) damaged_file(db);
  if (check != SQLITE_OK) throw_sqlite(db);
  // A file SQLite can read stays in use, but what the check found must not go unseen.
  if (!(rows.size() == 1 && rows[0] == "ok")) {
    for (const auto& row : rows) BOT_LOG(error) << "settings integrity_check: " << row;
  }
  db_settings_setup();
}

void db_settings_setup() {
  sqlite3* db = g_db.load();
  exec_setup_text(db, db_settings_schema_sql, true);
  exec_setup_text(db, db_settings_history_sql, false);
  const std::string seed = settings_seed_sql(machine_code());
  BOT_LOG(debug) << seed;
  exec_setup_text(db, seed, false);
}

void db_settings_init() {
  std::lock_guard<std::mutex> lock(g_db_mutex);
  scope_tracer tracer("db_settings_init");
  db_settings_open(path_work() / live_file_name());
}

void db_settings_close() {
  std::lock_guard<std::mutex> lock(g_db_mutex);
  settings_jobs_finish([] {
    if (sqlite3* db = g_db.exchange(nullptr)) sqlite3_close_v2(db);
  });
}

void db_settings_backup() {
  std::lock_guard<std::mutex> lock(g_db_mutex);
  db_settings_vacuum();
  const path work = path_work();
  const path oldest = work / db_settings_backup_name(5);
  if (fs::exists(oldest)) fs::remove(oldest);
  for (int n = 4; n >= 0; --n) {
    const path from = work / db_settings_backup_name(n);
    if (fs::exists(from)) fs::rename(from, work / db_settings_backup_name(n + 1));
  }
  db_settings_copy_to(work / db_settings_backup_name(0));
}

void db_settings_vacuum() {
  auto st = DB_STMT(g_db.load(), "VACUUM;");
  st.step_done();
  st.finalize();
}

void db_settings_copy_to(const path& target) {
  sqlite3* target_db = nullptr;
  // Closes the target connection on every way out, after the error has been taken from it.
  struct closer {
    sqlite3*& db;
    ~closer() { sqlite3_close_v2(db); }
  } close_target{target_db};

  if (sqlite3_open(target.string().c_str(), &target_db) != SQLITE_OK) throw_sqlite(target_db);
  sqlite3_backup* backup = sqlite3_backup_init(target_db, "main", g_db.load(), "main");
  if (!backup) throw_sqlite(target_db);
  if (sqlite3_backup_step(backup, -1) != SQLITE_DONE) {
    sqlite3_backup_finish(backup);
    throw_sqlite(target_db);
  }
  if (sqlite3_backup_finish(backup) != SQLITE_OK) throw_sqlite(target_db);
}

bool db_settings_restore() {
  const path work = path_work();
  const path folder = work / "backups" / db_settings_backup_stamp();
  if (!fs::exists(folder)) fs::create_directories(folder);
  const path live = live_file_name();
  for (const char* suffix : sidecar_suffixes) {
    const path from = work / (live.string() + suffix);
    if (fs::exists(from)) fs::rename(from, folder / (live.string() + suffix));
  }
  for (int n = 0; n <= 5; ++n)
    if (db_settings_restore_from(db_settings_backup_name(n))) return true;
  return false;
}

bool db_settings_restore_from(const std::string& name) {
  const path work = path_work();
  const path copy = work / name;
  if (!fs::exists(copy)) return false;
  fs::rename(copy, work / live_file_name());
  return true;
}

std::string db_settings_backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (!gmtime_r(&now, &utc)) throw std::runtime_error("could not convert calendar time to UTC time");
  char buffer[80] = {};
  if (std::strftime(buffer, sizeof buffer, "%F", &utc) == 0) BOT_LOG(error) << "strftime size == 0";
  return buffer;
}

std::string db_settings_backup_name(int32_t n) { return "settings" + machine_code_s() + ".db." + std::to_string(n); }
