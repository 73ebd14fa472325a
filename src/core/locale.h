#pragma once
// Message catalogues of the domain "qubel" under <home>/translations, installed as the
// global locale at boot. Every text for people is translated through it.
#include <locale>
#include <sstream>
#include <string>
#include <vector>

void locale_set_std_locale();
void locale_log();
// The English message id translated by the global locale (unchanged without catalogue).
std::string translate(const std::string& id);
// Fills "{1}", "{2}", ... of a text in order with the given values, each placeholder
// wherever it stands; placeholders without a value stay as they are.
std::string fill_placeholders(std::string text, const std::vector<std::string>& values);
// The translated text with its placeholders filled after the lookup, so translators see
// them. Numbers read as the stream writes them in the classic locale: integers as they
// are, doubles with six significant digits.
template <typename... Args>
std::string translate_text(const std::string& text, const Args&... args) {
  std::vector<std::string> values;
  [[maybe_unused]] auto put = [&values](const auto& v) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << v;
    values.push_back(os.str());
  };
  (put(args), ...);
  return fill_placeholders(translate(text), values);
}
// The user's locale name from LC_ALL, LC_MESSAGES, LANG without encoding and modifier
// ("zh_CN.UTF-8" gives "zh_CN"); "en" for C and POSIX, "" when none is set.
std::string locale_user_name();
