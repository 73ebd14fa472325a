/*
 * Sets up the one SQLite connection that the record code shares, with the schema for sessions,
 * jobs, projects, parcels, counters and events. A single db_recoverable object holds the
 * connection, and other files reach it through db_s_handle() or db_s_checked(). Start-up opens the
 * database before it starts the production-state writer. Shutdown goes the other way: the writer
 * stops and the live parcels are dropped while the connection is still open, and only then is it
 * closed.
 */
#include "records/db_s.h"

#include "core/debug.h"
#include "core/paths.h"
#include "core/db_recoverable.h"
#include "records/parcel.h"
#include "records/production_state.h"

namespace {

constexpr const char* k_file = "sessions8.db";

// Column order is part of the stored format: readers take whole rows by position.
constexpr const char* k_schema = R"sql(PRAGMA synchronous = OFF;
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

// constinit makes the compiler refuse an initialiser that would have to run at start-up, so the
// object is ready before any static constructor in another file could reach it.
constinit db_recoverable g_db({k_file, k_schema, "records database not open",
                               "DB/Session is restored.\nPlease restart this application.",
                     "DB/Session is Not restored. Using default.\nPlease restart this application."});

}  // namespace

// Each CREATE in the script has IF NOT EXISTS, so running it over an existing file keeps the rows.
// It also means that a column added to a CREATE TABLE does not reach a file that already has the
// table.
const char* db_s_schema_sql() { return k_schema; }

sqlite3* db_s_handle() { return g_db.handle(); }

// The event insert and the parcel writes call this for each operation instead of keeping the
// pointer, so that after a close they get the error and not a stale connection.
sqlite3* db_s_checked() { return g_db.checked(); }

// If open() throws, the writer is not started. parcel_init_next_id() reads the largest stored
// rowid through this connection, so it too can only work once the database is open.
void db_s_init() {
  scope_tracer tracer("db_s_init");
  BOT_LOG(debug) << "using session/sqlite db: " << (path_work() / k_file).string();
  g_db.open();
  // The writer of placed chips, until the database closes.
  production_state_start();
}

// Parcels still live after the writer has stopped are discarded, not stored: parcel_drop_live()
// with an empty set erases the map entries and writes no rows. A caller that wants them kept has
// to run parcel_persist_all() first.
void db_s_uninit() {
  // The writer's batches are rows of this database.
  production_state_stop();
  // The live parcels are rows of this database on their way: none may reach the next database
  // opened in the process, whose ids start over.
  parcel_drop_live({});
  // From here on db_s_handle() gives null and db_s_checked() raises, until the database is opened
  // again.
  g_db.close();
}

void db_s_schema() { g_db.run_schema(); }

// Takes nothing from g_db: db_cv_backup_stamp() forwards to the same function, so both databases
// get their stamps from one source.
std::string db_s_backup_stamp() { return db_backup_stamp(); }

// The two outcome messages given to g_db, restored and not restored, both ask for a restart of the
// application.
bool db_s_restore() { return g_db.restore(); }

bool db_s_restore_from(const std::string& name) { return g_db.restore_from(name); }
