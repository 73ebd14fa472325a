/*
 * Derives the user's language from the environment, installs its message catalogue as the global
 * locale, and turns message ids into finished text. The lookup reads the global locale at each
 * call, so locale_set_std_locale must run before texts are wanted in the user's language.
 */
#include "core/locale.h"

#include <cstdlib>
#include <locale>

#include <boost/locale/generator.hpp>
#include <boost/locale/info.hpp>
#include <boost/locale/message.hpp>

#include "core/debug.h"
#include "core/paths.h"

std::string locale_user_name() {
  // The first of the variables that is set decides, as the C library does.
  std::string name;
  // A variable set to an empty string counts as unset, and the search moves on.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  // Without either mark, find_first_of gives npos and the whole name stays.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return "en";
  return name;
}

namespace {

void log_info(const std::locale& loc, const std::string& first) {
  if (!std::has_facet<boost::locale::info>(loc)) return;
  const auto& inf = std::use_facet<boost::locale::info>(loc);
  BOT_LOG(debug) << "locale: " << first;
  BOT_LOG(debug) << "language: " << inf.language();
  BOT_LOG(debug) << "country: " << inf.country();
  BOT_LOG(debug) << "encoding: " << inf.encoding();
  BOT_LOG(debug) << "name: " << inf.name();
  BOT_LOG(debug) << "variant: " << inf.variant();
}

}  // namespace

void locale_set_std_locale() {
  scope_tracer tracer("locale_set_std_locale");
  boost::locale::generator gen;
  gen.add_messages_path((path_system() / "translations").string());
  gen.add_messages_domain("qubel");
  const std::string user = locale_user_name();
  // The encoding cut off above is replaced by UTF-8, whatever the user's variables name.
  std::locale loc = gen(user + ".utf8");
  log_info(loc, user);
  std::locale::global(loc);
}

void locale_log() {
  std::locale loc;
  log_info(loc, loc.name());
}

std::string translate(const std::string& id) { return boost::locale::translate(id).str(std::locale()); }

std::string fill_placeholders(std::string text, const std::vector<std::string>& values) {
  // One pass from left to right, so a value that holds a placeholder is left alone.
  std::string out;
  std::size_t pos = 0;
  for (auto open = text.find('{'); open != std::string::npos; open = text.find('{', pos)) {
    const auto close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string digits = text.substr(open + 1, close - open - 1);
    std::size_t n = 0;
    // At most three digits keeps stoul from overflowing, and the range check keeps values[n - 1]
    // valid: "{0}" stays as text.
    const bool number = !digits.empty() && digits.size() < 4 &&
                        digits.find_first_not_of("0123456789") == std::string::npos &&
                        (n = std::stoul(digits)) >= 1 && n <= values.size();
    out.append(text, pos, open - pos);
    if (number) {
      out += values[n - 1];
      pos = close + 1;
    } else {
      out += '{';
      // Only the brace is consumed, so a placeholder behind it is still found: "{x{1}" with the
      // value "A" gives "{xA".
      pos = open + 1;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}
