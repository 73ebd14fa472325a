#pragma once
#include <atomic>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace klog {
// The minimum severity set by log_set_filter; checked before a record is formed.
extern std::atomic<int> g_min_level;
void submit(int level, const std::string& message);
// A record's time as the date library writes it ("2026-Dec-25 22:30:01.123456", without the
// fraction when it is zero).
std::string stamp_text(const boost::posix_time::ptime& t);
}  // namespace klog
