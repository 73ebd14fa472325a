#include "core/db_script.h"

#include <sqlite3.h>

#include "core/bnw_texts.h"
#include "core/botex.h"
#include "core/db_lock.h"
#include "core/debug.h"

void db_exec_script(sqlite3* db, const std::string& sql, const char* lead, const char* file, int line) {
  // Held from the run to the rollback, so the error read and undone is this text's own.
  db_lock lock(db);
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  // Taken before the rollback, which would replace the connection's error.
  Json::Value payload = sqlite_error_json(db);
  if (klog::enabled(klog::error)) klog::record(klog::error, file, line).stream() << "sqlite sql: " << lead << sql;
  if (klog::enabled(klog::fatal))
    klog::record(klog::fatal, file, line).stream() << "sqlite: " << (message ? message : "");
  sqlite3_free(message);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  lock.unlock();
  ::botex_throw(BE_SQLITE, payload, file, line);
}
