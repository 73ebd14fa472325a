#pragma once
// Number conversions and checked accesses that fail with the exact texts that clients
// of the API and the options see ("invalid stoi argument", "Bad optional access", ...).
// long is 64-bit here, so the 32-bit range of stol is checked by hand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace conv {

int stoi(const std::string& s, std::size_t* idx = nullptr, int base = 10);
int32_t stol(const std::string& s, std::size_t* idx = nullptr, int base = 10);
long long stoll(const std::string& s, std::size_t* idx = nullptr, int base = 10);
double stod(const std::string& s, std::size_t* idx = nullptr);

// C's atoi and atof for texts from outside, which never throw: leading white space, one sign,
// then the number up to the first other character; no leading number reads as 0. atoi gives
// nothing for a number outside 32 bits (C leaves that undefined, and a wrapped value would
// select something else).
std::optional<int32_t> atoi(const std::string& s);
double atof(const std::string& s);

class bad_optional_access : public std::bad_optional_access {
 public:
  const char* what() const noexcept override { return "Bad optional access"; }
};

template <typename T>
const T& value(const std::optional<T>& o) {
  if (!o) throw bad_optional_access();
  return *o;
}
template <typename T>
T& value(std::optional<T>& o) {
  if (!o) throw bad_optional_access();
  return *o;
}

// std::string::substr with the "invalid string position" text.
std::string substr(const std::string& s, std::size_t pos, std::size_t n = std::string::npos);
void check_position(const std::string& s, std::size_t pos);

}  // namespace conv
