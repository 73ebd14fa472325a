#pragma once
#include <string>
#include <vector>

struct triplet_t {
  double first = 0;
  double second = 0;
  double third = 0;
};

std::string format_triplet(const triplet_t& t);
// Splits at runs of blanks and tabs; fewer than three numbers throws.
triplet_t parse_triplet(const std::string& text);
// True when the text splits into exactly three fields as parse_triplet splits it; any other
// count is logged at each parse.
bool triplet_text_has_three_fields(const std::string& text);
// Message boxes take the system's narrow text; here that is UTF-8, cut at the first NUL.
std::string utf8_to_ansi(const std::string& text);
std::string ansi_to_utf8(const std::string& text);

// Splits at every single blank or tab: two in a row, or one at either end, make an empty field.
std::vector<std::string> split_fields(const std::string& text);
// Fills the first "{1}" of a text (after the catalogue lookup, so translators see the placeholder).
std::string fill1(std::string text, const std::string& value);
// The value of an environment variable; the empty text when it is not set.
std::string env_text(const char* name);
