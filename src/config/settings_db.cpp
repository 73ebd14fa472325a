/*
 * Manages the SQLite file behind the settings store: opening, integrity check, setup, close,
 * backup and restore. All of it works on one shared g_db, whose setup callback creates the tables,
 * completes the history and runs the seed for this machine code. Closing lets the store write its
 * queued jobs first. A backup compacts the database, moves the numbered copies up by one and
 * copies the live data into number 0.
 */
#include "config/settings_db.h"

#include <mutex>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <sqlite3.h>

#include "config/settings.h"
#include "config/settings_seed.h"
#include "core/botex.h"
#include "core/db_lock.h"
#include "core/db_recoverable.h"
#include "core/db_script.h"
#include "core/db_stmt.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "core/bnw_texts.h"

namespace fs = boost::filesystem;
using boost::filesystem::path;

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

// Gives each setting without any history row a first one, with the setting's own time. Names that
// already have history are skipped, so a repeated run adds nothing.
const char* const db_settings_history_sql =
    "BEGIN TRANSACTION; INSERT into history(name, value, ts) SELECT name, value, ts FROM settings where not "
    "EXISTS(SELECT 1 from history where history.name = settings.name);COMMIT;";

namespace {

std::string live_file_name() { return "settings" + machine_code_s() + ".db"; }

[[noreturn]] void throw_sqlite(sqlite3* db) { BOTEX_THROW(BE_SQLITE, sqlite_error_json(db)); }

// Row callback for sqlite3_exec: a NULL column becomes empty text, and returning 0 keeps the query
// going.
int collect_rows(void* out, int columns, char** values, char**) {
  auto* rows = static_cast<std::vector<std::string>*>(out);
  for (int i = 0; i < columns; ++i) rows->push_back(values[i] ? values[i] : "");
  return 0;
}

// The settings file is checked whole at every open. A file SQLite can read stays in use, but
// what the check found must not go unseen.
int integrity_check(sqlite3* db) {
  std::vector<std::string> rows;
  const int check = sqlite3_exec(db, "PRAGMA integrity_check;", collect_rows, &rows, nullptr);
  if (check != SQLITE_OK) return check;  // damage replaces the file, anything else raises
  if (!(rows.size() == 1 && rows[0] == "ok")) {
    for (const auto& row : rows) BOT_LOG(error) << "settings integrity_check: " << row;
  }
  return SQLITE_OK;
}

// Filled at compile time, so it does not depend on the order of static initialisation. The file
// name is passed as a function because it contains the machine code, known only at run time.
constinit db_recoverable g_db({.file = nullptr,
                               .schema = nullptr,  // the setup runs it, with the history and the seed
                               .not_open = "settings database not open",
                               .restored = "DB/Session is restored.\nPlease restart this application.",
                               .not_restored =
                                   "DB/Session is Not restored. Using default.\nPlease restart this application.",
                               .file_name = &live_file_name,
                               .check = &integrity_check,
                               .setup = &db_settings_setup});
// Serialises open, close and backup only; the store works beside it.
std::mutex g_db_mutex;

}  // namespace

sqlite3* db_settings_handle() { return g_db.handle(); }

void db_settings_open(const path& file) {
  BOT_LOG(debug) << "using settings/sqlite db: " << file;
  g_db.open(file.string());
}

// The schema has to run first, since the history statement reads and fills its tables. Rows the
// seed adds come too late for that statement in this run.
void db_settings_setup() {
  sqlite3* db = g_db.handle();
  DB_EXEC_SCRIPT(db, db_settings_schema_sql, "\n");
  DB_EXEC_SCRIPT(db, db_settings_history_sql, "");
  const std::string seed = settings_seed_sql(machine_code());
  BOT_LOG(debug) << seed;
  DB_EXEC_SCRIPT(db, seed, "");
}

void db_settings_init() {
  std::lock_guard<std::mutex> lock(g_db_mutex);
  scope_tracer tracer("db_settings_init");
  db_settings_open(path_work() / live_file_name());
}

void db_settings_close() {
  std::lock_guard<std::mutex> lock(g_db_mutex);
  // The connection closes inside the callback, while the store still bars new write passes;
  // closing after the call would let a job start in between.
  settings_jobs_finish([] { g_db.close(); });
}

void db_settings_backup() {
  std::lock_guard<std::mutex> lock(g_db_mutex);
  // The connection's lock waits for the write job and the reads in progress on other threads
  // (VACUUM fails beside an open statement) and keeps them out until the copy is made.
  db_lock connection(g_db.handle());
  db_settings_vacuum();
  const path work = path_work();
  const path oldest = work / db_settings_backup_name(5);
  if (fs::exists(oldest)) fs::remove(oldest);
  // Runs downwards so that each target name is already free: 4 becomes 5, then 3 becomes 4, down
  // to 0 becoming 1. Gaps in the numbering are skipped.
  for (int n = 4; n >= 0; --n) {
    const path from = work / db_settings_backup_name(n);
    if (fs::exists(from)) fs::rename(from, work / db_settings_backup_name(n + 1));
  }
  db_settings_copy_to(work / db_settings_backup_name(0));
}

void db_settings_vacuum() {
  auto st = DB_STMT(g_db.handle(), "VACUUM;");
  st.step_done();
  st.finalize();
}

void db_settings_copy_to(const path& target) {
  sqlite3* target_db = nullptr;
  // Closes the target connection on every way out, after the error has been taken from it.
  struct closer {
    // A reference, because sqlite3_open sets the pointer only after this guard exists. SQLite can
    // hand back a connection even when opening fails, and that one needs closing too.
    sqlite3*& db;
    ~closer() { sqlite3_close_v2(db); }
  } close_target{target_db};

  if (sqlite3_open(target.string().c_str(), &target_db) != SQLITE_OK) throw_sqlite(target_db);
  sqlite3_busy_timeout(target_db, 5000);
  // db_settings_backup already holds this lock when it calls here, so db_lock must stay re-entrant
  // on one thread.
  db_lock source(g_db.handle());
  sqlite3_backup* backup = sqlite3_backup_init(target_db, "main", g_db.handle(), "main");
  if (!backup) throw_sqlite(target_db);
  // -1 copies all pages in one step, so any result but SQLITE_DONE, a busy database included, is a
  // failure.
  if (sqlite3_backup_step(backup, -1) != SQLITE_DONE) {
    // Finishing before the throw releases the backup and leaves its error on the target
    // connection, where throw_sqlite reads it.
    sqlite3_backup_finish(backup);
    throw_sqlite(target_db);
  }
  if (sqlite3_backup_finish(backup) != SQLITE_OK) throw_sqlite(target_db);
}

bool db_settings_restore() { return g_db.restore(); }

bool db_settings_restore_from(const std::string& name) { return g_db.restore_from(name); }

std::string db_settings_backup_stamp() { return db_backup_stamp(); }

// Number 0 is the newest copy and 5 the oldest.
std::string db_settings_backup_name(int32_t n) { return "settings" + machine_code_s() + ".db." + std::to_string(n); }
