/*
 * Wraps strtoll and strtod so that a parse ends in a value, a fixed-text exception or, in atoi, an
 * empty result. The throwing integer parsers share one template, which takes the bounds and the
 * name shown in the error text. Characters after the number are no error; idx tells the caller
 * where parsing stopped.
 */
#include "core/convert.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace conv {

namespace {

template <typename T>
T integer(const std::string& s, std::size_t* idx, int base, const char* name, long long lo, long long hi) {
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  long long v = std::strtoll(begin, &end, base);
  if (end == begin) throw std::invalid_argument(std::string("invalid ") + name + " argument");
  // With stol, "2147483648" parses and then fails v > hi; with stoll the bounds are the type's
  // own, so only ERANGE shows an overflow.
  if (errno == ERANGE || v < lo || v > hi) throw std::out_of_range(std::string(name) + " argument out of range");
  if (idx) *idx = static_cast<std::size_t>(end - begin);
  return static_cast<T>(v);
}

}  // namespace

int stoi(const std::string& s, std::size_t* idx, int base) {
  return integer<int>(s, idx, base, "stoi", INT_MIN, INT_MAX);
}

int32_t stol(const std::string& s, std::size_t* idx, int base) {
  return integer<int32_t>(s, idx, base, "stol", INT32_MIN, INT32_MAX);
}

long long stoll(const std::string& s, std::size_t* idx, int base) {
  return integer<long long>(s, idx, base, "stoll", LLONG_MIN, LLONG_MAX);
}

double stod(const std::string& s, std::size_t* idx) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  if (end == begin) throw std::invalid_argument("invalid stod argument");
  if (errno == ERANGE) throw std::out_of_range("stod argument out of range");
  if (idx) *idx = static_cast<std::size_t>(end - begin);
  return v;
}

std::optional<int32_t> atoi(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin) return 0;
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

double atof(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  // No range check here: "1e999" comes back as infinity.
  const double v = std::strtod(begin, &end);
  return end == begin ? 0.0 : v;
}

void check_position(const std::string& s, std::size_t pos) {
  // pos equal to the size passes, and substr then returns an empty string.
  if (pos > s.size()) throw std::out_of_range("invalid string position");
}

std::string substr(const std::string& s, std::size_t pos, std::size_t n) {
  check_position(s, pos);
  return s.substr(pos, n);
}

}  // namespace conv
