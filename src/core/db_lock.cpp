/*
 * Enters the connection's mutex; unlock clears the pointer, so leaving happens once.
 */
#include "core/db_lock.h"

#include <sqlite3.h>

db_lock::db_lock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
  if (mutex_) sqlite3_mutex_enter(mutex_);
}

void db_lock::unlock() {
  if (!mutex_) return;
  sqlite3_mutex_leave(mutex_);
  mutex_ = nullptr;
}
