#pragma once
// The test clock of the program's one pause (core/sleep.h), for the time a test object lives:
// every pause returns at once, is recorded, and counts as passed on sleep_clock_now(), so
// rules measured in seconds or hours run without waiting and without a scheduling margin.
#include <chrono>
#include <mutex>
#include <vector>

#include "core/sleep.h"

class test_clock {
 public:
  test_clock() {
    sleep_clock_install([this](std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(d);
    });
  }
  ~test_clock() { sleep_clock_install(nullptr); }
  test_clock(const test_clock&) = delete;
  test_clock& operator=(const test_clock&) = delete;

  // Lets `d` pass on the clock, as a pause would (not recorded).
  void pass(std::chrono::nanoseconds d) {
    sleep_interruptible(d);
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.pop_back();
  }
  // The pauses asked for since the clock was made or last cleared, in order.
  std::vector<std::chrono::nanoseconds> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> asked_;
};
