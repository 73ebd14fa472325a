#pragma once
// The dynamic NG-ratio window of the automatic run: the result code of every chip taken out of
// a socket during one production session, kept in a private in-memory SQLite database, and the
// check that ends the run when too many of the newest chips failed. Opened by the session-start
// hook and closed by the session-stop hook; used on the engine thread only.
#include <cstdint>
#include <string>

struct sqlite3;

// Opens an empty window (the table "codes" on ":memory:") and clears the failed-result count.
// A failing open or table script raises BE_SQLITE.
void ng_ratio_db_open();
// Closes the window and clears the failed-result count; a refused close raises BE_GENERIC.
void ng_ratio_db_close();
// Appends one chip's result; the socket text is bound, never part of the SQL. Codes other than
// 0 raise the failed-result count.
void ng_ratio_record(const std::string& socket, int32_t code);
// Failed results recorded since the last call; reading resets it.
int32_t bnw_take_result_count();
// Ends the run (BE_GENERIC) when the failures among the newest automatic_dynamic_ng_ratio_valid
// chips exceed automatic_dynamic_ng_ratio_check; nothing while the window is not full or the
// ratio is 0.
void ng_ratio_check();

// The window's connection, null while closed: for tests that must break it.
sqlite3* ng_ratio_db_handle();
