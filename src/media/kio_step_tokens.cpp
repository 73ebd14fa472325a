/*
 * Splits a step script in one pass, gathering digits until another character or the end flushes
 * them: "U12D" gives "U", "12", "D".
 */
#include "media/kio_step_tokens.h"

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::vector<std::string> kio_step_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string digits;
  for (char c : text) {
    if (is_digit(c)) {
      digits.push_back(c);
      continue;
    }
    if (!digits.empty()) tokens.push_back(std::move(digits));
    // A moved-from string has unspecified content, so it is emptied explicitly.
    digits.clear();
    tokens.emplace_back(1, c);
  }
  if (!digits.empty()) tokens.push_back(std::move(digits));
  return tokens;
}

bool kio_step_token_is_number(const std::string& token) { return !token.empty() && is_digit(token.front()); }
