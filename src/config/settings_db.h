#pragma once
// The settings database: its one connection, open and set-up with the integrity check,
// the numbered backup copies beside it and the restore of a damaged file.
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

struct sqlite3;

// The settings connection; null while the database is closed. Shared by every thread
// through SQLite's serialized mode.
sqlite3* db_settings_handle();

// Opens <work>/settings<suffix>.db under the settings database mutex.
void db_settings_init();
// Writes what the store still holds queued, then closes; closing twice does nothing.
void db_settings_close();
// Compacts the database, rotates the copies .0 to .5 and writes a new copy 0.
void db_settings_backup();

void db_settings_open(const boost::filesystem::path& file);
void db_settings_setup();
void db_settings_vacuum();
void db_settings_copy_to(const boost::filesystem::path& target);
bool db_settings_restore();
bool db_settings_restore_from(const std::string& name);
std::string db_settings_backup_stamp();
std::string db_settings_backup_name(int32_t n);

// The texts run at every open.
extern const char* const db_settings_schema_sql;
extern const char* const db_settings_history_sql;
