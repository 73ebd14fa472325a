#pragma once
// Reading what really reached a database file, for assertions.
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

struct sqlite3;

using sqlite_rows_t = std::vector<std::vector<std::string>>;

// Runs sql on the given connection; NULL cells read as "<null>". A failing statement is a
// test failure (and gives the rows read before it).
sqlite_rows_t sqlite_rows(sqlite3* db, const std::string& sql);
// The same on a connection of its own to the file, closed afterwards.
sqlite_rows_t sqlite_rows(const boost::filesystem::path& file, const std::string& sql);
