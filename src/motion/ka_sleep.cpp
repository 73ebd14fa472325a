#include "motion/ka_sleep.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/thread.hpp>

#include "config/config.h"

void ka_sleep_us(const int64_t& microseconds) {
  if (microseconds <= 0 || conf_comizoa_fake()) return;
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::microseconds(microseconds);
  boost::this_thread::sleep_until(deadline);
}
