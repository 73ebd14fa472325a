#pragma once
#include <string>
#include <json/value.h>

// One line, sorted keys, \u escapes: for peers, files, replies and stored texts.
std::string json_compact(const Json::Value& value);
// Tab-indented over several lines, UTF-8 as is: for log records.
std::string json_to_string(const Json::Value& value);
// Reads a JSON text; false (and `out` untouched) when it is not JSON, also one nested deeper than
// the reader goes. The reader's messages quote the token they name as a record quotes outside
// text, so they stay small whatever was sent.
bool json_parse(const std::string& text, Json::Value& out, std::string* errors = nullptr);
// Reads a JSON text from a peer or a store; one that is not JSON gives null after a fatal
// "bad json: " record naming the text and the reader's complaint.
Json::Value json_parse_or_null(const std::string& text);
// The same, also telling whether the text parsed; when it did not, `errors` holds the reader's
// messages (the record is written here all the same).
Json::Value json_parse_or_null(const std::string& text, bool& parsed, std::string& errors);
