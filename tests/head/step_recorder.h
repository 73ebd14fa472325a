#pragma once
// The head's clocks for tests that check the order of card calls and pauses: every pause is
// recorded at its place in the card journal, the tick count and the steady clock move only as
// the test (or the pauses) move them, and a hook sees each pause. The search polls' 2 ms pauses
// really wait, so a moving axis travels; the 50 ms ones wait 1 ms, so a cylinder travels.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "head/ka_head_clock.h"
#include "head_fixture.h"

namespace head_test {

class step_recorder {
 public:
  static constexpr uint64_t kT0 = 1000;

  // Called for every pause with its length and, for a 2 ms pause, the pass of the search
  // (counted from 1; 0 for other pauses).
  std::function<void(std::chrono::microseconds, int)> on_pause;

  // Installs the clocks; UTC time comes from utc_now.
  void install(std::function<head_utc_time()> utc_now) {
    head_clock_install({std::move(utc_now), [this] { return ticks(); },
                        [this](std::chrono::microseconds d) { on_sleep(d); }, [this] { return steady(); }});
  }

  uint64_t ticks() {
    std::lock_guard<std::mutex> lock(m_);
    return ticks_;
  }
  void set_ticks(uint64_t t) {
    std::lock_guard<std::mutex> lock(m_);
    ticks_ = t;
  }
  std::chrono::steady_clock::time_point steady() {
    std::lock_guard<std::mutex> lock(m_);
    return steady_;
  }
  int passes() {
    std::lock_guard<std::mutex> lock(m_);
    return passes_;
  }
  void clear_steps() {
    std::lock_guard<std::mutex> lock(m_);
    marks_.clear();
    passes_ = 0;
  }

  // The journal's calls that start with one of the entries, and the pauses as "sleep <µs>",
  // merged in the order they happened. Calls to CfgSetSpeedPattern of axis 2 show as "speed z".
  std::vector<std::string> steps(const std::vector<std::string>& entries) {
    const std::vector<std::string> journal = journal_calls();
    std::vector<std::pair<std::size_t, std::string>> marks;
    {
      std::lock_guard<std::mutex> lock(m_);
      marks = marks_;
    }
    std::vector<std::string> out;
    std::size_t m = 0;
    for (std::size_t i = 0; i <= journal.size(); ++i) {
      while (m < marks.size() && marks[m].first == i) out.push_back(marks[m++].second);
      if (i == journal.size()) break;
      const std::string& c = journal[i];
      for (const auto& entry : entries)
        if (c.rfind(entry, 0) == 0) out.push_back(c);
      if (c.rfind("cmmCfgSetSpeedPattern(2,", 0) == 0) out.push_back("speed z");
    }
    return out;
  }

 private:
  void on_sleep(std::chrono::microseconds d) {
    int pass = 0;
    {
      std::lock_guard<std::mutex> lock(m_);
      marks_.emplace_back(journal_calls().size(), fmt::format("sleep {}", d.count()));
      steady_ += d;
      if (d == std::chrono::milliseconds(2)) pass = ++passes_;
    }
    if (on_pause) on_pause(d, pass);
    if (d == std::chrono::milliseconds(2)) std::this_thread::sleep_for(d);
    if (d == std::chrono::milliseconds(50)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::mutex m_;
  uint64_t ticks_ = kT0;
  std::chrono::steady_clock::time_point steady_{};
  int passes_ = 0;
  std::vector<std::pair<std::size_t, std::string>> marks_;
};

}  // namespace head_test
