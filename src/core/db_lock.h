#pragma once
// The lock of one shared SQLite connection. Every statement and every batch on a shared
// connection holds it for its whole life, so a batch contains only its own rows, a rollback
// undoes nothing another thread wrote, and the error read after a failure belongs to the call
// that failed. It is the connection's own recursive mutex (serialized mode), which every
// SQLite call on the connection takes anyway: a thread may nest statements freely.
struct sqlite3;
struct sqlite3_mutex;

class db_lock {
 public:
  // A null connection locks nothing (the call that follows reports it).
  explicit db_lock(sqlite3* db);
  ~db_lock() { unlock(); }
  db_lock(const db_lock&) = delete;
  db_lock& operator=(const db_lock&) = delete;

  // Releases early; a second call does nothing.
  void unlock();

 private:
  sqlite3_mutex* mutex_ = nullptr;
};
