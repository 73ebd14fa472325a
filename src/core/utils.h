#pragma once
#include <string>

struct triplet_t {
  double first = 0;
  double second = 0;
  double third = 0;
};

std::string format_triplet(const triplet_t& t);
// Splits at runs of blanks and tabs; fewer than three numbers throws.
triplet_t parse_triplet(const std::string& text);
// Message boxes take the system's narrow text; here that is UTF-8, cut at the first NUL.
std::string utf8_to_ansi(const std::string& text);
std::string ansi_to_utf8(const std::string& text);
