#pragma once
// A batch of writes on the records connection that lands whole or not at all. A savepoint,
// not BEGIN, so that a batch also nests inside a transaction someone else has open.
#include <string>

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
  std::string name_;
  const char* file_;
  int line_;
  bool open_ = false;
};

#define DB_BATCH(db, name) db_batch((db), (name), __FILE__, __LINE__)
