#include "media/sleep_for.h"

#include "config/config.h"
#include "core/sleep.h"

bool f_sleep_for(std::chrono::nanoseconds duration, const stop_flag* stop) {
  if (conf_comizoa_fake() || duration <= std::chrono::nanoseconds::zero()) return true;
  return sleep_interruptible(duration, stop);
}

void f_sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  // Converted by hand: a count beyond the nanosecond range would wrap to a negative length,
  // which would return at once instead of waiting.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  f_sleep_for(ms > longest.count() ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::chrono::milliseconds(ms)));
}
