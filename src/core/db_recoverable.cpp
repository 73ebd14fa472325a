#include "core/db_recoverable.h"

#include <ctime>

#include <boost/filesystem/operations.hpp>
#include <sqlite3.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/db_script.h"
#include "core/paths.h"
#include "core/bnw_texts.h"

namespace fs = boost::filesystem;

namespace {

// The open call seldom notices damage; reading the schema does. Only the damage codes
// count here, anything else is left to the schema script to report.
int damage_probe(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master;", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  rc &= 0xff;
  return (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) ? rc : SQLITE_OK;
}

// A journal left beside a damaged file must follow it, or SQLite would roll it into
// the copy that takes the file's place.
const char* const k_companions[] = {"", "-journal", "-wal", "-shm"};

const int k_busy_timeout_ms = 5000;

}  // namespace

sqlite3* db_recoverable::checked() const {
  sqlite3* db = db_.load();
  if (!db) BOTEX_THROW(BE_SQLITE, botex_info_json(texts_.not_open));
  return db;
}

std::string db_recoverable::file_name() const { return texts_.file_name ? texts_.file_name() : texts_.file; }

void db_recoverable::open() { open((path_work() / file_name()).string()); }

void db_recoverable::open(const std::string& path) {
  // What goes wrong here is about a file the user can reach: its errors name it.
  try {
    open_file(path);
  } catch (const botex& e) {
    const botex named = botex_about_file(e, path);
    BOT_LOG(error) << botex_text(named);
    throw named;
  }
}

void db_recoverable::open_file(const std::string& path) {
  close();
  sqlite3* db = nullptr;
  // The connection is shared by every thread: insist on the serialized mode.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  db_ = db;
  // An outside reader (the sqlite3 tool, a backup script) holds the file for a moment: wait
  // for it rather than fail the write that meets it.
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, k_busy_timeout_ms);
  if (rc == SQLITE_OK) rc = texts_.check ? texts_.check(db) : damage_probe(db);

  if (rc == SQLITE_OK) {
    // Only the C switch: SQL text itself must never be able to load an extension.
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, static_cast<int*>(nullptr)) != SQLITE_OK)
      BOTEX_THROW(BE_SQLITE, sqlite_error_json(db));
    if (texts_.setup)
      texts_.setup();
    else
      run_schema();
    return;
  }
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
    close();
    if (restore()) BOTEX_THROW(BE_GENERIC, botex_info_json(texts_.restored));
    BOTEX_THROW(BE_GENERIC, botex_info_json(texts_.not_restored));
  }
  BOTEX_THROW(BE_SQLITE, sqlite_error_json(db));
}

void db_recoverable::close() {
  // Statements still open are closed with the connection rather than keeping it open.
  sqlite3* db = db_.exchange(nullptr);
  if (db) sqlite3_close_v2(db);
}

void db_recoverable::run_schema() { DB_EXEC_SCRIPT(checked(), texts_.schema, ""); }

bool db_recoverable::restore() {
  const std::string stamp = db_backup_stamp();
  const fs::path folder = path_work() / "backups" / stamp;
  if (!fs::exists(folder)) fs::create_directories(folder);
  const std::string file = file_name();
  for (const char* suffix : k_companions) {
    const fs::path damaged = path_work() / (file + suffix);
    if (fs::exists(damaged)) fs::rename(damaged, folder / damaged.filename());
  }
  for (int i = 0; i <= 5; ++i)
    if (restore_from(file + "." + std::to_string(i))) return true;
  return false;
}

bool db_recoverable::restore_from(const std::string& name) {
  const fs::path source = path_work() / name;
  if (!fs::exists(source)) return false;
  fs::rename(source, path_work() / file_name());
  return true;
}

// The date part ("%F") of the UTC time text.
std::string db_backup_stamp() { return utc_time_text(std::time(nullptr)).substr(0, 10); }
