#pragma once
// The records database "sessions8.db": one connection shared by every record family.
#include <string>

struct sqlite3;

void db_s_init();
// The shared connection; null when not open. Users never close it.
sqlite3* db_s_handle();
// The shared connection for a record operation; raises BE_SQLITE "records database not open"
// when there is none (a failed recovery leaves the program without one until restart).
sqlite3* db_s_checked();
void db_s_uninit();
void db_s_schema();
bool db_s_restore();
std::string db_s_backup_stamp();
bool db_s_restore_from(const std::string& name);

// The whole schema script, as it runs on every open.
const char* db_s_schema_sql();
