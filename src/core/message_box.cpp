/*
 * Passes an error box to the installed presenter or, when there is none, writes it to the log and
 * stderr.
 */
#include "core/message_box.h"

#include <iostream>
#include <mutex>

#include "core/debug.h"

namespace {

std::mutex& presenter_mutex() {
  static std::mutex m;
  return m;
}

message_box_presenter& presenter() {
  static message_box_presenter p;
  return p;
}

}  // namespace

void message_box_set_presenter(message_box_presenter p) {
  std::lock_guard<std::mutex> lock(presenter_mutex());
  presenter() = std::move(p);
}

bool message_box_error(const std::string& title, const std::string& text) {
  message_box_presenter p;
  {
    // Copied under the lock but called after it, so a presenter may install another one without
    // deadlock.
    std::lock_guard<std::mutex> lock(presenter_mutex());
    p = presenter();
  }
  if (p) {
    p(title, text);
    return true;
  }
  BOT_LOG(error) << title << ": " << log_quote(text);
  std::cerr << title << ": " << text << std::endl;
  return false;
}
