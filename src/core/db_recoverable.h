#pragma once
// One SQLite file in the work folder with one shared connection: opened with a damage
// probe, its schema script run on every open, and on damage moved (with its journals) to
// backups/<day>/ while the first numbered copy "<file>.0" to "<file>.5" takes its place.
// The records, vision records and settings databases all open and recover this way.
#include <atomic>
#include <string>

struct sqlite3;

class db_recoverable {
 public:
  struct texts {
    const char* file;          // name in the work folder
    const char* schema;        // script run on every open
    const char* not_open;      // BE_SQLITE info when the connection is wanted but closed
    const char* restored;      // BE_GENERIC info after a damaged file was replaced
    const char* not_restored;  // BE_GENERIC info when no copy could replace it
    // Optional: the name when it is known only at open (nullptr: `file`).
    std::string (*file_name)() = nullptr;
    // Optional: the damage check after the open (nullptr: a read of the schema). SQLITE_CORRUPT
    // or SQLITE_NOTADB replace the file, another failure raises BE_SQLITE.
    int (*check)(sqlite3* db) = nullptr;
    // Optional: the set-up run on every open in place of `schema`; raises on failure.
    void (*setup)() = nullptr;
  };

  constexpr explicit db_recoverable(const texts& t) : texts_(t) {}
  db_recoverable(const db_recoverable&) = delete;
  db_recoverable& operator=(const db_recoverable&) = delete;

  const texts& names() const { return texts_; }
  // Null when not open.
  sqlite3* handle() const { return db_.load(); }
  // Raises BE_SQLITE with the not-open text when there is no connection.
  sqlite3* checked() const;

  // The file's name in the work folder.
  std::string file_name() const;

  // Closes any connection, opens the file and runs the schema; a damaged file is replaced
  // and the open raises BE_GENERIC with the restored or not-restored text.
  void open();
  // The same for a file given by its path. Every error names the file: its info begins with
  // the path, and it is logged so.
  void open(const std::string& path);
  void close();
  // Rolls back what it began before it raises.
  void run_schema();
  bool restore();
  bool restore_from(const std::string& name);

 private:
  void open_file(const std::string& path);

  texts texts_;
  std::atomic<sqlite3*> db_{nullptr};
};

// The day folder name under backups/: UTC date "YYYY-MM-DD".
std::string db_backup_stamp();
