#pragma once
// Set-up texts run on an SQLite connection in one call: schema scripts, archiving and seed
// statements. The stores that create their tables on open (records, settings, the engine's
// result window) all report a failing text the same way.
#include <string>

struct sqlite3;

// Runs the text. On failure logs at error "sqlite sql: " + lead + the text and at fatal
// "sqlite: " + the library's message, rolls back a transaction the text left open, and raises
// BE_SQLITE with the connection's error as the failure left it. Records and the raise name the
// caller's site.
void db_exec_script(sqlite3* db, const std::string& sql, const char* lead, const char* file, int line);

// lead: what stands between "sqlite sql: " and the text ("" or a line feed).
#define DB_EXEC_SCRIPT(db, sql, lead) ::db_exec_script((db), (sql), (lead), __FILE__, __LINE__)
