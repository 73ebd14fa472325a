#pragma once
// The typed settings store: real, integer and text views of the settings table, each
// with a cache in front. Reads are served from memory after the first; writes update
// the cache at once and reach the database behind, in the order they were put.
#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

double settings_get_real(const std::string& name, const double& def);
int64_t settings_get_int(const std::string& name, const int64_t& def);
std::string settings_get_text(const std::string& name, const std::string& def);
bool settings_has_text(const std::string& name);

// A NaN or an infinity raises BE_GENERIC "bad arguments." and changes nothing. A real or an
// integer put also sets the name's text view to the text its row reads as; their erases drop it.
void settings_put_real(const std::string& name, const double& value);
void settings_put_int(const std::string& name, const int64_t& value);
void settings_put_text(const std::string& name, const std::string& value);

void settings_erase_real(const std::string& name);
void settings_erase_int(const std::string& name);
void settings_erase_text(const std::string& name);

// Every cached value, a name cached as several types showing real over integer over text;
// null when nothing is cached.
Json::Value settings_dump_json();

// A count that grows with every change a put or an erase makes to any name (an equal put changes
// nothing and leaves it), after the change is visible to reads: whoever keeps a value derived from
// settings keeps the count it read before reading them, and reads again once the count differs.
uint64_t settings_generation();

// True while a text read may write its debug record (or raise, for a pattern that does not
// compile): debug records pass and the configured log_options_with pattern is other than the
// built-in "." or an empty one, which match no name a setting derived from others uses.
bool settings_text_reads_traced();

// For the database's close: writes every queued job on the calling thread, then runs
// `then` while no job can start, so nothing put before the close is lost.
void settings_jobs_finish(const std::function<void()>& then);
