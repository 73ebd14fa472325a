/*
 * Wraps a group of writes in a named SQLite savepoint: the constructor opens it, commit() releases
 * it, and the destructor undoes whatever was not committed.
 */
#include "records/db_batch.h"

#include <sqlite3.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/bnw_texts.h"

db_batch::db_batch(sqlite3* db, const char* name, const char* file, int line)
    : db_(db), lock_(db), name_(name), file_(file), line_(line) {
  exec("SAVEPOINT " + name_ + ";");
  open_ = true;
}

// ROLLBACK TO undoes the rows but leaves the savepoint on SQLite's stack, so the RELEASE after it
// is needed to remove it.
db_batch::~db_batch() {
  if (!open_) return;
  // Undo the rows written so far; the error that brought us here is already on its way.
  sqlite3_exec(db_, ("ROLLBACK TO " + name_ + "; RELEASE " + name_ + ";").c_str(), nullptr, nullptr, nullptr);
}

void db_batch::commit() {
  exec("RELEASE " + name_ + ";");
  // Cleared only after the RELEASE succeeded: if that throws, the destructor still rolls back.
  open_ = false;
  lock_.unlock();
}

void db_batch::exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return;
  if (klog::enabled(klog::error)) klog::record(klog::error, file_, line_).stream() << "sql: " << sql;
  ::botex_throw(BE_SQLITE, sqlite_error_json(db_), file_, line_);
}
