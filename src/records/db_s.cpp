#include "records/db_s.h"

#include <atomic>
#include <ctime>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <sqlite3.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/paths.h"
#include "engine/bnw_texts.h"

namespace fs = boost::filesystem;

namespace {

std::atomic<sqlite3*> g_db{nullptr};

const char* const k_file = "sessions8.db";

// Column order is part of the stored format: readers take whole rows by position.
const char* const k_schema = R"sql(PRAGMA synchronous = OFF;
BEGIN TRANSACTION;
CREATE TABLE IF NOT EXISTS `property` (`name` TEXT UNIQUE, `value` TEXT, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `counter_hourly` (`clear` DATETIME UNIQUE, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `counter_shiftly` (`clear` DATETIME UNIQUE, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `counter_daily` (`clear` DATETIME UNIQUE, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `counter_weekly` (`clear` DATETIME UNIQUE, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `counter_monthly` (`clear` DATETIME UNIQUE, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `counter_yearly` (`clear` DATETIME UNIQUE, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `embed_waiting_info` (`embed` INTEGER, `pid` INTEGER NOT NULL, `loc` TEXT, `done` INTEGER, `ts` DATETIME DEFAULT (datetime('now')), FOREIGN KEY(`pid`) REFERENCES `parcel`(`rowid`));
CREATE TABLE IF NOT EXISTS `embed_marking_info` (`embed` INTEGER, `mark` TEXT, `loc` TEXT, `born_at` DATETIME, `mark_at` DATETIME, `pid` INTEGER, `ts` DATETIME DEFAULT (datetime('now')), FOREIGN KEY(`pid`) REFERENCES `parcel`(`rowid`));
CREATE TABLE IF NOT EXISTS `parcel` (`code` INTEGER DEFAULT (-1), `embed` INTEGER, `mark` TEXT, `source` TEXT, `dest_socket` TEXT, `pick_at` DATETIME, `in_nid` INTEGER, `socket` TEXT, `start_at` DATETIME, `stop_at` DATETIME, `place_at` DATETIME, `out_nid` INTEGER, `dest_slot` TEXT, `sink` TEXT, `sid` INTEGER NOT NULL, `ts` DATETIME DEFAULT (datetime('now')), FOREIGN KEY(`sid`) REFERENCES `session9`(`rowid`));
CREATE INDEX IF NOT EXISTS `parcel_pick_at_index` ON `parcel` (`pick_at`);
CREATE INDEX IF NOT EXISTS `parcel_place_at_index` ON `parcel` (`place_at`);
CREATE TABLE IF NOT EXISTS `session9` (`name` TEXT UNIQUE, `info` TEXT NOT NULL, `qty` TEXT DEFAULT 0, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `start_at` DATETIME, `stop_at` DATETIME, `ts` DATETIME DEFAULT (datetime('now')), `pid` INTEGER, `jid` INTEGER, FOREIGN KEY(`pid`) REFERENCES `project9`(`rowid`), FOREIGN KEY(`jid`) REFERENCES `job9`(`rowid`));
CREATE TABLE IF NOT EXISTS `job9` (`name` TEXT UNIQUE, `info` TEXT NOT NULL, `qty` TEXT DEFAULT 0, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `start_at` DATETIME, `stop_at` DATETIME, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `project9` (`name` TEXT UNIQUE, `info` TEXT NOT NULL, `qty` TEXT DEFAULT 0, `counter` TEXT, `pass` INTEGER DEFAULT 0, `fail` INTEGER DEFAULT 0, `used` INTEGER DEFAULT 0, `start_at` DATETIME, `stop_at` DATETIME, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `exception` (`code` INTEGER NOT NULL, `info` TEXT, `db` DATETIME, `de` DATETIME, `file` TEXT, `line` INTEGER, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `event` (`event` TEXT, `type` TEXT, `when` DATETIME, `from` TEXT, `info` TEXT, `environment` TEXT, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `running` (`name` TEXT UNIQUE, `value` TEXT, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `io` (`js` TEXT);
COMMIT;
)sql";

Json::Value info_json(const char* text) {
  Json::Value payload(Json::objectValue);
  payload["info"] = text;
  return payload;
}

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

}  // namespace

const char* db_s_schema_sql() { return k_schema; }

sqlite3* db_s_handle() { return g_db.load(); }

sqlite3* db_s_checked() {
  sqlite3* db = g_db.load();
  if (!db) BOTEX_THROW(BE_SQLITE, info_json("records database not open"));
  return db;
}

void db_s_init() {
  scope_tracer tracer("db_s_init");
  const fs::path file = path_work() / k_file;
  BOT_LOG(debug) << "using session/sqlite db: " << file.string();

  db_s_uninit();
  sqlite3* db = nullptr;
  int rc = sqlite3_open(file.string().c_str(), &db);
  g_db = db;
  if (rc == SQLITE_OK) rc = damage_probe(db);

  if (rc == SQLITE_OK) {
    // Only the C switch: SQL text itself must never be able to load an extension.
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, static_cast<int*>(nullptr)) != SQLITE_OK)
      BOTEX_THROW(BE_SQLITE, sqlite_error_json(db));
    db_s_schema();
    return;
  }
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
    db_s_uninit();
    if (db_s_restore())
      BOTEX_THROW(BE_GENERIC, info_json("DB/Session is restored.\nPlease restart this application."));
    BOTEX_THROW(BE_GENERIC, info_json("DB/Session is Not restored. Using default.\nPlease restart this application."));
  }
  BOTEX_THROW(BE_SQLITE, sqlite_error_json(db));
}

void db_s_uninit() {
  sqlite3* db = g_db.exchange(nullptr);
  if (db) sqlite3_close(db);
}

void db_s_schema() {
  sqlite3* db = db_s_checked();
  char* message = nullptr;
  if (sqlite3_exec(db, k_schema, nullptr, nullptr, &message) == SQLITE_OK) return;
  BOT_LOG(error) << "sqlite sql: " << k_schema;
  BOT_LOG(fatal) << "sqlite: " << (message ? message : "");
  sqlite3_free(message);
  // Taken before the rollback, which would replace the connection's error.
  Json::Value payload = sqlite_error_json(db);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  BOTEX_THROW(BE_SQLITE, payload);
}

std::string db_s_backup_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!gmtime_r(&now, &tm)) throw std::runtime_error("could not convert calendar time to UTC time");
  char buffer[80] = {0};
  std::size_t n = std::strftime(buffer, sizeof buffer, "%F", &tm);
  if (n == 0) {
    BOT_LOG(error) << "strftime size == 0";
    return std::string();
  }
  return std::string(buffer, n);
}

bool db_s_restore() {
  const std::string stamp = db_s_backup_stamp();
  const fs::path folder = path_work() / "backups" / stamp;
  if (!fs::exists(folder)) fs::create_directories(folder);
  for (const char* suffix : k_companions) {
    const fs::path damaged = path_work() / (std::string(k_file) + suffix);
    if (fs::exists(damaged)) fs::rename(damaged, folder / damaged.filename());
  }
  for (int i = 0; i <= 5; ++i)
    if (db_s_restore_from(std::string(k_file) + "." + std::to_string(i))) return true;
  return false;
}

bool db_s_restore_from(const std::string& name) {
  const fs::path source = path_work() / name;
  if (!fs::exists(source)) return false;
  fs::rename(source, path_work() / k_file);
  return true;
}
