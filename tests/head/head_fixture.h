#pragma once
// Shared by the head and nozzle tests: a machine of one model with its default configuration
// and both databases open, the card library stand-in wired with the model's nozzles (or the
// built-in simulated card), a clock the test moves by hand, and the shared I/O service.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "config/config.h"
#include "core/io_service.h"
#include "core/json_utils.h"
#include "head/ka_head_clock.h"
#include "media/media_fixture.h"
#include "motion/api_comizoa.h"
#include "motion/motioninit_util.h"
#include "support/cmm/sim_card.h"
#include "support/log_capture.h"
#include "support/expect.h"

namespace head_test {

using motioninit_test::journal_calls;
using motioninit_test::journal_clear;

// A work folder for the model, its configuration file written with the defaults and loaded,
// the settings and records databases open.
class head_env {
 public:
  explicit head_env(const std::string& model = "tq05a") : media_(model) {
    conf_init();
    // Quick turns, so that many of them fit in a test.
    machine_conf.speed_slow_axis_r_cfg = "-1 1.0 1.0 1.0";
  }

 private:
  media_test::media_env media_;
};

// The card set-up for the stand-in: the five channels of each of the first `count` nozzles, as
// the model's nozzle<n>_* keys give them.
inline Json::Value nozzle_wiring(int count, int travel_ms = 5) {
  Json::Value setup(Json::objectValue);
  setup["axes"] = 8;
  Json::Value& list = setup["nozzles"] = Json::Value(Json::arrayValue);
  for (int n = 1; n <= count; ++n) {
    Json::Value entry(Json::objectValue);
    entry["nozzle"] = n;
    for (const char* key : {"suck_o", "puff_o", "cylinder_o", "cylinder_sensor_i", "air_sensor_i"})
      entry[key] = conf_value_json(fmt::format("nozzle{}_{}", n, key));
    entry["travel_ms"] = travel_ms;
    list.append(entry);
  }
  return setup;
}

// Loads the stand-in through the real binding with the model's nozzles wired.
inline void start_wired_card(int nozzles, int travel_ms = 5) {
  EXPECT_TRUE(card_start(json_compact(nozzle_wiring(nozzles, travel_ms))));
  journal_clear();
}

// The same with the motion layer's inputs and alarms of sim/cmm/wiring-motion.json: air on
// input 0, door on input 1, the servo alarms of axes 0 to 3, each driven by a flag. A homing
// move lasts home_ms.
inline void start_guarded_card(int nozzles, int travel_ms = 5, int home_ms = 100) {
  Json::Value setup = nozzle_wiring(nozzles, travel_ms);
  setup["home_ms"] = home_ms;
  std::ifstream file(HEAD_WIRING_MOTION);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Json::Value motion;
  EXPECT_TRUE(json_parse(text, motion)) << HEAD_WIRING_MOTION;
  for (const auto& rule : motion["rules"]) setup["rules"].append(rule);
  EXPECT_TRUE(card_start(json_compact(setup)));
  journal_clear();
}

// Sets or clears one flag of the stand-in's wiring rules ("air_lost", "door_open",
// "servo_alarm.<axis>").
inline void card_flag(const std::string& name, bool on) {
  card_control_text(fmt::format(R"({{"op":"flag","name":"{}","on":{}}})", name, on));
}

// The built-in simulated card ("fake").
inline void start_fake_card() {
  machine_conf.comizoa_mounted = "fake";
  // The simulated card draws its vacuum answers; by default one draw in a thousand says a
  // nozzle lost its chip, which would fail a test now and then. Here vacuum is felt and never
  // lost unless a test sets the draws itself (0 for always) after this.
  machine_conf.fake_nozzle_issucked_max = -1;
  machine_conf.fake_nozzle_isnotsucked_max = -1;
  comizoa_init();
}

// The journal's calls of one entry point, as call texts.
inline std::vector<std::string> calls_of(const std::string& entry) {
  std::vector<std::string> out;
  for (const auto& call : journal_calls())
    if (call.rfind(entry + "(", 0) == 0) out.push_back(call);
  return out;
}

// A control request about nozzle n of the stand-in.
inline Json::Value nozzle_state(int n) { return card_control_text(fmt::format(R"({{"op":"nozzle","nozzle":{}}})", n)); }
inline void chip_under(int n, bool on = true) {
  card_control_text(fmt::format(R"({{"op":"chip","nozzle":{},"on":{}}})", n, on));
}
inline void force_input(int channel, const char* value) {
  card_control_text(fmt::format(R"({{"op":"input","channel":{},"value":{}}})", channel, value));
}

// Records of one severity whose message contains the text.
inline int count_at(const log_capture& log, int severity, const std::string& text) {
  int n = 0;
  for (const auto& r : log.records())
    if (r.severity == severity && r.message.find(text) != std::string::npos) ++n;
  return n;
}

// The head's clocks under the test's hand: time stands still until the test moves it, sleeps
// are recorded and return at once.
class manual_clock {
 public:
  manual_clock() {
    head_clock_install({[this] { return now(); }, [this] { return ticks(); },
                        [this](std::chrono::microseconds d) { record_sleep(d); }, {}});
  }
  ~manual_clock() { head_clock_reset(); }

  head_utc_time now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  uint64_t ticks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }
  void set_ticks(uint64_t t) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticks_ = t;
  }
  std::vector<std::chrono::microseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
  }
  // Sleeps move the clock forward by their length (they still return at once).
  void advance_on_sleep(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance_on_sleep_ = on;
  }

 private:
  void record_sleep(std::chrono::microseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(d);
    if (advance_on_sleep_) now_ += d;
  }

  mutable std::mutex mutex_;
  head_utc_time now_{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}};
  uint64_t ticks_ = 1;
  std::vector<std::chrono::microseconds> sleeps_;
  bool advance_on_sleep_ = false;
};

// The shared I/O service with its workers for the life of a test.
class running_io {
 public:
  running_io() { io_service_start(); }
  ~running_io() {
    io_service_stop();
    io_service_thread_join();
  }
};

}  // namespace head_test
