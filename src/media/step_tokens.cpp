/*
 * Cuts a text into digit runs and single characters, gathering digits until another character or
 * the end of the text flushes them.
 */
#include "media/step_tokens.h"

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::vector<std::string> step_tokens(const std::string& steps) {
  std::vector<std::string> tokens;
  std::string digits;
  for (const char c : steps) {
    if (is_digit(c)) {
      digits += c;
      continue;
    }
    if (!digits.empty()) tokens.push_back(std::move(digits));
    // A moved-from string holds an unspecified value, so it is emptied before the next run.
    digits.clear();
    tokens.emplace_back(1, c);
  }
  if (!digits.empty()) tokens.push_back(std::move(digits));
  return tokens;
}

bool step_token_is_pause(const std::string& token) { return !token.empty() && is_digit(token.front()); }
