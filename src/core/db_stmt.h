#pragma once
// One prepared statement on an SQLite connection. Every SQLite call is checked; the first
// failure logs the statement with its bound values, finalizes it and raises BE_SQLITE with
// the connection's error, naming the site that made the statement. The statement holds its
// connection's lock from its making until it is finalized or destroyed.
#include <cstdint>
#include <string>
#include <vector>

#include "core/db_lock.h"

struct sqlite3;
struct sqlite3_stmt;

class db_stmt {
 public:
  db_stmt(sqlite3* db, const char* sql, const char* file, int line);
  ~db_stmt();
  db_stmt(const db_stmt&) = delete;
  db_stmt& operator=(const db_stmt&) = delete;

  db_stmt& bind_int(int index, int32_t value);
  db_stmt& bind_int64(int index, int64_t value);
  db_stmt& bind_double(int index, double value);
  db_stmt& bind_text(int index, const std::string& value);
  db_stmt& bind_null(int index);
  // A zero-length blob still binds as a blob, not as NULL.
  db_stmt& bind_blob(int index, const std::vector<unsigned char>& value);

  // True for a row, false once the statement is done; any other result raises.
  bool step();
  // For writes: the step must report done (a row or an error raises).
  void step_done();
  // Back to its start with its bindings kept, for the next run of the same statement.
  void reset();
  // Releases the statement and the connection's lock; raises when the library reports a failure.
  void finalize();

  bool is_null(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // NULL reads as the empty text.
  std::string column_text(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  [[noreturn]] void fail();
  sqlite3* db_;
  db_lock lock_;
  sqlite3_stmt* stmt_ = nullptr;
  const char* file_;
  int line_;
};

#define DB_STMT(db, sql) db_stmt((db), (sql), __FILE__, __LINE__)
