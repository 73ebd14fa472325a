#pragma once
// The API's one reader of JSON texts that come in bodies and form fields: a text that is not
// JSON gives null after a fatal "bad json: " record with the text and the reader's messages.
#include <string>

#include <json/value.h>

Json::Value parse_json_text(const std::string& text);
// The same, also telling whether the text parsed and, when not, the reader's messages.
Json::Value parse_json_text(const std::string& text, bool& parsed, std::string& errors);
