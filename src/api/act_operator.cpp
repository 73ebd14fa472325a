#include "api/act_operator.h"

#include <algorithm>
#include <cstdint>

#include "core/botex.h"
#include "core/convert.h"
#include "core/debug.h"
#include "core/display_signal.h"
#include "core/sleep.h"
#include "core/view_signal.h"
#include "media/sleep_for.h"

Json::Value act_machine_display(const std::optional<std::string>& what) {
  if (what) display_signal(*what);
  return true;
}

Json::Value act_switch_view(const std::optional<std::string>& view) {
  if (!view) BOTEX_THROW(BE_GENERIC, botex_info_json("need view."));
  view_signal(conv::stoi(*view));
  return true;
}

std::optional<std::chrono::milliseconds> thread_sleep_duration(const std::string& text) {
  // A scan of its own rather than a regular expression: the library's matcher recurses once per
  // character, and a text of some hundred thousand digits would overflow the stack.
  std::size_t i = 0;
  int64_t count = 0;
  // Saturates far above the longest wait, so that any longer text compares as too long.
  constexpr int64_t saturated = int64_t{1} << 40;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    count = std::min(saturated, count * 10 + (text[i] - '0'));
    ++i;
  }
  if (i == 0) return std::nullopt;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::string unit = text.substr(i);
  std::chrono::milliseconds wait;
  if (unit == "ms")
    wait = std::chrono::milliseconds(count);
  else if (unit == "s" && count <= thread_sleep_longest.count() / 1000)
    wait = std::chrono::seconds(count);
  else
    return std::nullopt;
  if (wait > thread_sleep_longest) return std::nullopt;
  return wait;
}

Json::Value act_thread_sleep(const std::optional<std::string>& duration) {
  if (!duration) BOTEX_THROW(BE_GENERIC, botex_info_json("need duration."));
  const auto wait = thread_sleep_duration(*duration);
  if (!wait) return false;
  // Holds the caller (over HTTP, the server) for the whole wait, except that the quit ends it:
  // a host's wait must not keep the machine from being released.
  BOT_LOG(debug) << "thread_sleep: waiting " << wait->count() << " ms.";
  if (!f_sleep_for(*wait, &quit_stop())) BOT_LOG(debug) << "thread_sleep: ended by the quit.";
  return true;
}
