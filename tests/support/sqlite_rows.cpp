#include "support/sqlite_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

sqlite_rows_t sqlite_rows(sqlite3* db, const std::string& sql) {
  sqlite_rows_t rows;
  char* message = nullptr;
  auto collect = [](void* out, int n, char** values, char**) {
    std::vector<std::string> row;
    for (int i = 0; i < n; ++i) row.push_back(values[i] ? values[i] : "<null>");
    static_cast<sqlite_rows_t*>(out)->push_back(row);
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &rows, &message) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << (message ? message : "");
  sqlite3_free(message);
  return rows;
}

sqlite_rows_t sqlite_rows(const boost::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return {};
  }
  // The program may be writing the file at the moment (a write-behind, a child process): wait
  // for its lock as the program's own connections do, rather than fail the read.
  sqlite3_busy_timeout(db, 10000);
  sqlite_rows_t rows = sqlite_rows(db, sql);
  sqlite3_close(db);
  return rows;
}
