#include "media/sleep_for.h"

#include <thread>

#include "config/config.h"

void f_sleep_for(std::chrono::nanoseconds duration) {
  if (conf_comizoa_fake() || duration <= std::chrono::nanoseconds::zero()) return;
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room = clock::time_point::max() - now;
  const auto deadline =
      duration >= room ? clock::time_point::max() : now + std::chrono::duration_cast<clock::duration>(duration);
  std::this_thread::sleep_until(deadline);
}
