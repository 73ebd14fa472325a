/*
 * Both forms hand the text on unread, so refusal and logging happen inside json_parse_or_null.
 */
#include "api/parse_json_text.h"

#include "core/json_utils.h"

Json::Value parse_json_text(const std::string& text) { return json_parse_or_null(text); }

Json::Value parse_json_text(const std::string& text, bool& parsed, std::string& errors) {
  return json_parse_or_null(text, parsed, errors);
}
