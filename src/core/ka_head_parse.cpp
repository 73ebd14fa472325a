#include "core/ka_head_parse.h"

#include <cstdio>
#include <vector>

#include <json/value.h>

#include "core/botex.h"
#include "core/convert.h"
#include "core/utils.h"

namespace {

// Every blank or tab separates (split_fields): stored texts have always been written with single
// separators, so this is strict on purpose.
std::vector<double> parse_numbers(const std::string& text, std::size_t count) {
  const auto fields = split_fields(text);
  if (fields.size() != count) {
    BOTEX_THROW(BE_GENERIC, botex_info_json("unexpected position conf"));
  }
  std::vector<double> out;
  out.reserve(count);
  for (const auto& f : fields) out.push_back(conv::stod(f));
  return out;
}

}  // namespace

ka_point_p ka_point_parse(const std::string& text) {
  const auto v = parse_numbers(text, 3);
  return std::make_shared<ka_point_t>(v[0], v[1], v[2]);
}

std::array<double, 4> ka_quad_parse(const std::string& text) {
  const auto v = parse_numbers(text, 4);
  return {v[0], v[1], v[2], v[3]};
}

std::string f_point_text(const ka_point_t& point) {
  // A huge coordinate writes hundreds of digits: size the text first.
  const int n = std::snprintf(nullptr, 0, "%.3f %.3f %.3f", point.x(), point.y(), point.z());
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.3f %.3f %.3f", point.x(), point.y(), point.z());
  return text;
}
