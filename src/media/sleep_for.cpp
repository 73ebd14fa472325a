#include "media/sleep_for.h"

#include "config/config.h"
#include "core/sleep.h"

void f_sleep_for(std::chrono::nanoseconds duration) {
  if (conf_comizoa_fake() || duration <= std::chrono::nanoseconds::zero()) return;
  sleep_interruptible(duration);
}
