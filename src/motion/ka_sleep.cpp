#include "motion/ka_sleep.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/thread.hpp>

#include "config/config.h"

namespace {

std::function<void(std::chrono::microseconds)>& sleeper() {
  static std::function<void(std::chrono::microseconds)> installed;
  return installed;
}

}  // namespace

void ka_sleep_set_sleeper(std::function<void(std::chrono::microseconds)> fn) { sleeper() = std::move(fn); }

void ka_sleep_us(const int64_t& microseconds) {
  if (microseconds <= 0 || conf_comizoa_fake()) return;
  if (sleeper()) {
    // An installed sleep may not wait through Boost.Thread: take the interruption here.
    boost::this_thread::interruption_point();
    return sleeper()(std::chrono::microseconds(microseconds));
  }
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::microseconds(microseconds);
  boost::this_thread::sleep_until(deadline);
}
