#pragma once
// Text forms shared by the records, the settings store, the API and the engine.
#include <cstdint>
#include <string>
#include <json/value.h>

#include "core/botex.h"
#include "core/ptime_fwd.h"

struct sqlite3;
struct sqlite3_stmt;

// "%F %T" of the UTC calendar time; never depends on the local time zone.
std::string utc_time_text(int64_t seconds);
int64_t ptime_to_time_t(const boost::posix_time::ptime& t);
std::string ptime_text(const boost::posix_time::ptime& t);
// The connection's last error as a BE_SQLITE payload, read under the connection's lock.
Json::Value sqlite_error_json(sqlite3* db);
// A statement's text and its expanded text (which can hold a host's values), each quoted on a
// line of its own, as the record of a failed statement writes them (log_quote_lines).
std::string sqlite_statement_text(sqlite3_stmt* stmt);
botex bnw_wrap_std_exception(const std::string& text, const std::string& file, int line);
