/*
 * Converts values and handles errors for the QML objects. report_error relies on
 * current_error_text, which rethrows the current exception to find its type, so it too must be
 * called inside a catch block.
 */
#include "qk_access.h"

#include <exception>
#include <limits>
#include <stdexcept>

#include <QMessageLogger>

#include "core/botex.h"

namespace qk {

QStringList texts_from(const std::vector<std::string>& texts) {
  QStringList out;
  out.reserve(static_cast<int>(texts.size()));
  for (const auto& t : texts) out.push_back(text_from(t));
  return out;
}

int32_t option_int(qlonglong value) {
  // Both limits are accepted: 2147483647 passes, 2147483648 throws, and inside option_write's
  // callback that throw becomes false.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw std::out_of_range("value outside the 32-bit range");
  return static_cast<int32_t>(value);
}

std::string current_error_text() {
  try {
    // Without an exception being handled, this would end the process through std::terminate.
    throw;
  } catch (const botex& e) {
    const Json::Value& info = botex_payload(e)["info"];
    return info.isString() ? info.asString() : botex_text(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_error(const char* member) {
  const std::string text = current_error_text();
  QMessageLogger().critical("%s: %s", member, text.c_str());
}

bool option_write(const std::function<void()>& write) {
  try {
    write();
    return true;
  } catch (...) {
    // Unlike report_error, this drops the exception's own text.
    QMessageLogger().critical("Fatal, invalid value;");
    return false;
  }
}

}  // namespace qk
