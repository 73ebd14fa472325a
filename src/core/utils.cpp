/*
 * Converts between short texts and values: number triplets, separated fields, a placeholder,
 * environment variables. The triplet parser and the three-field test share one splitter, so they
 * agree on the count. No state is kept between calls.
 */
#include "core/utils.h"

#include <cstdlib>

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <fmt/format.h>

#include "core/debug.h"

// fmt formats with a point and no grouping whatever the global locale, so the text
// always reads back through parse_triplet.
std::string format_triplet(const triplet_t& t) {
  // Rounds to three decimals: 1.23456 becomes 1.235, so reading back can lose digits.
  return fmt::format("{:.3f} {:.3f} {:.3f}", t.first, t.second, t.third);
}

namespace {

std::vector<std::string> triplet_fields(const std::string& text) {
  std::vector<std::string> vs;
  // A run of separators counts as one, yet one at either end still adds an empty field: " 1 2 3"
  // gives four.
  boost::split(vs, text, boost::is_any_of(" \t"), boost::token_compress_on);
  return vs;
}

}  // namespace

bool triplet_text_has_three_fields(const std::string& text) { return triplet_fields(text).size() == 3; }

triplet_t parse_triplet(const std::string& text) {
  const std::vector<std::string> vs = triplet_fields(text);
  if (vs.size() != 3) BOT_LOG(fatal) << "check vs.size() == 3 failed. ";
  // Four or more fields pass here, and only the first three are converted.
  if (vs.size() < 3) throw boost::bad_lexical_cast(typeid(std::string), typeid(double));
  triplet_t t;
  t.first = boost::lexical_cast<double>(vs[0]);
  t.second = boost::lexical_cast<double>(vs[1]);
  t.third = boost::lexical_cast<double>(vs[2]);
  return t;
}

std::string utf8_to_ansi(const std::string& text) { return std::string(text.c_str()); }

std::string ansi_to_utf8(const std::string& text) { return std::string(text.c_str()); }

std::vector<std::string> split_fields(const std::string& text) {
  // Starting with one field makes empty text give one empty field, not an empty list.
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == ' ' || c == '\t')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

std::string fill1(std::string text, const std::string& value) {
  auto at = text.find("{1}");
  if (at != std::string::npos) text.replace(at, 3, value);
  return text;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to empty text looks the same as an unset one.
  return v ? std::string(v) : std::string();
}
