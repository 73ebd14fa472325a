#pragma once
// A batch of writes on the records connection that lands whole or not at all. A savepoint,
// not BEGIN, so that a batch also nests inside one the same thread has open. The batch holds
// the connection's lock from its start to its release or rollback: the connection is shared,
// and a savepoint covers the connection, so without the lock another thread's rows would land
// inside the batch and go with its rollback.
#include <string>

#include "core/db_lock.h"

struct sqlite3;

class db_batch {
 public:
  db_batch(sqlite3* db, const char* name, const char* file, int line);
  // Rolls back unless commit() ran.
  ~db_batch();
  db_batch(const db_batch&) = delete;
  db_batch& operator=(const db_batch&) = delete;

  void commit();

 private:
  void exec(const std::string& sql);
  sqlite3* db_;
  db_lock lock_;
  std::string name_;
  const char* file_;
  int line_;
  bool open_ = false;
};

#define DB_BATCH(db, name) db_batch((db), (name), __FILE__, __LINE__)
