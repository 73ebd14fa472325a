#pragma once
#include <atomic>
#include <string>

namespace klog {
// The minimum severity set by log_set_filter; checked before a record is formed.
extern std::atomic<int> g_min_level;
void submit(int level, const std::string& message);
}  // namespace klog
