#include "records/guarded_steps.h"

#include <string>

#include "core/botex.h"
#include "core/debug.h"

void guarded_steps::keep(const char* what, bool log) noexcept {
  if (log) {
    try {
      std::string text;
      try {
        throw;
      } catch (const botex& e) {
        text = botex_text(e);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
        text = "unknown exception";
      }
      std::string where;
      for (const char* part : {context_, what})
        if (part) where.append(part).append(": ");
      BOT_LOG(error) << where << log_quote(text);
    } catch (...) {
      // Nothing is left to tell it with; the failure itself is still kept below.
    }
  }
  if (!first_) first_ = std::current_exception();
}
