#pragma once
// Shared by the engine tests: a gate a body waits on, starting a run the way every mode starter
// does, and the tower-light outputs as the card journal last saw them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "config/config.h"
#include "engine/bnw_engine.h"
#include "support/cmm/sim_card.h"

namespace engine_test {

// Closed until opened; waits are bounded generously and report whether the gate opened.
class gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A mode starter: claims the engine with run word 0 and hands the body on under the name.
inline bool start(const std::string& name, std::function<void()> body) {
  return bnw::bnw_try_start(0, [&] { return bnw::bnw_start(std::move(body), name) != nullptr; });
}

// The four tower-light outputs as last written on the card stand-in (0 when never written).
inline bnw_light_words lamps() {
  bnw_light_words w;
  for (const auto& put : card_puts()) {
    if (put.channel == conf_alarm_red_o()) w.red = put.state;
    if (put.channel == conf_alarm_yellow_o()) w.yellow = put.state;
    if (put.channel == conf_alarm_green_o()) w.green = put.state;
    if (put.channel == conf_alarm_buzz_o()) w.buzz = put.state;
  }
  return w;
}

}  // namespace engine_test

inline void PrintTo(const bnw_light_words& w, std::ostream* os) {
  *os << "(red " << w.red << ", yellow " << w.yellow << ", green " << w.green << ", buzz " << w.buzz << ")";
}
