#pragma once
// What the QML objects share: the text conversions (UTF-8 both ways) and the guarded option
// access. No error may leave a member that the QML engine calls: an exception escaping the
// event loop ends the program, and a stored value that fails its check can come from another
// path (an options import, the settings database), so one page binding would end it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

namespace qk {

inline QString text_from(const std::string& text) { return QString::fromStdString(text); }
inline std::string text_to(const QString& text) { return text.toStdString(); }
QStringList texts_from(const std::vector<std::string>& texts);

// A QML number as an option's 32-bit integer; a value outside the range raises instead of
// wrapping around into another value.
int32_t option_int(qlonglong value);

// The text of the exception being handled: a standard exception's what(), a botex's "info",
// "unknown exception" for anything else. Call only inside a catch block.
std::string current_error_text();

// Writes a Qt critical message naming the member and the error being handled.
void report_error(const char* member);

// The one path of every option write: runs the conversion and the typed setter; true when they
// went through. On any failure the message "Fatal, invalid value;" goes to the Qt log at
// critical level, without file, line or function, and false comes back.
bool option_write(const std::function<void()>& write);

// A read whose source fails reports it and gives the type's empty value.
template <typename T, typename F>
T guarded_read(const char* name, F&& read) {
  try {
    return read();
  } catch (...) {
    report_error(name);
    return T{};
  }
}

// A reset that fails reports it; false tells the caller not to signal.
template <typename F>
bool option_reset(const char* name, F&& reset) {
  try {
    reset();
    return true;
  } catch (...) {
    report_error(name);
    return false;
  }
}

}  // namespace qk
