#pragma once
// The variant head on the card stand-in: a tq02 work folder and configuration, then the machine
// code of the test's choice (110, 111, 8, ...), one to three clamp nozzles, the clamp sensor
// (input 1) following the clamp output (2) inverted after a travel time, air and door on inputs
// 20 and 21 and the servo alarms of axes 0 to 3, each driven by a flag; the machine safe. Z has
// 1000 pulses per millimetre; the travel limit is "1000 1000 50", safe_z 10, zero_z 2, norm_z 5.
// Every pause is recorded at its place in the card journal and moves the test's clocks by its
// length; a 10 ms pause sleeps 3 ms so timed card rules still advance. Z runs at full speed.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "config/config.h"
#include "core/json_utils.h"
#include "core/machine_id.h"
#include "head/head_fixture.h"
#include "head/step_recorder.h"
#include "machine/ka_head_tq02.h"
#include "media/media_fixture.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "support/json_text.h"

namespace variant_test {

using calls = std::vector<std::string>;
using head_test::journal_calls;
using head_test::journal_clear;

constexpr int kClampOut = 2;
constexpr int kClampIn = 1;
constexpr int kAirIn = 20;
constexpr int kDoorIn = 21;

inline std::string put(int channel, int value) { return fmt::format("cmmDoPutOne({},{})", channel, value); }
// Z to a height in millimetres as the card sees it (1000 pulses per millimetre).
inline std::string z_to(double mm, int wait) { return fmt::format("cmmSxMoveTo(2,{:.1f},{})", mm * 1000, wait); }
inline std::string pause(int ms) { return fmt::format("sleep {}", ms * 1000); }

inline calls join(std::initializer_list<calls> parts) {
  calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The suction, puff and vacuum channels of nozzle n (1 to 3).
struct nozzle_io {
  int suck, puff, air;
};
inline nozzle_io io_of(int n) {
  switch (n) {
    case 1: return {static_cast<int>(conf_nozzle1_suck_o()), static_cast<int>(conf_nozzle1_puff_o()),
                    static_cast<int>(conf_nozzle1_air_sensor_i())};
    case 2: return {static_cast<int>(conf_nozzle2_suck_o()), static_cast<int>(conf_nozzle2_puff_o()),
                    static_cast<int>(conf_nozzle2_air_sensor_i())};
    default: return {static_cast<int>(conf_nozzle3_suck_o()), static_cast<int>(conf_nozzle3_puff_o()),
                     static_cast<int>(conf_nozzle3_air_sensor_i())};
  }
}
inline calls suck(int n = 1) { return {put(io_of(n).puff, 0), put(io_of(n).suck, 1)}; }
inline calls puff(int n = 1) { return {put(io_of(n).puff, 1), put(io_of(n).suck, 0)}; }
inline calls shut(int n = 1) { return {put(io_of(n).puff, 0), put(io_of(n).suck, 0)}; }

// A machine of the given code around a CKaHead_brellund over its own nozzles.
class variant_rig : public head_test::step_recorder {
 public:
  struct options {
    int code = 110;
    int nozzles = 1;
    int clamp_travel_ms = 0;
  };

  explicit variant_rig(options o) : env_("tq02") {
    media_test::use_model_conf();
    machine_conf.physical_limit = "1000 1000 50";
    machine_conf.safe_z = 10.0;
    machine_conf.zero_z = 2.0;
    machine_conf.norm_z = 5.0;
    machine_conf.machine_air_ensure = true;
    machine_conf.machine_door_ensure = true;
    machine_conf.air_sensor_i = kAirIn;
    machine_conf.door_sensor_i = kDoorIn;
    machine_conf.head_axis_x_ppt = machine_conf.head_axis_y_ppt = machine_conf.head_axis_z_ppt = 10000;
    machine_conf.head_axis_x_pitch = machine_conf.head_axis_y_pitch = 20;
    machine_conf.head_axis_z_pitch = 10;
    // The tq02 wires one nozzle; the others get channels of their own.
    machine_conf.nozzle2_suck_o = 5, machine_conf.nozzle2_puff_o = 6, machine_conf.nozzle2_air_sensor_i = 10;
    machine_conf.nozzle3_suck_o = 7, machine_conf.nozzle3_puff_o = 8, machine_conf.nozzle3_air_sensor_i = 11;
    machine_code_override(o.code);

    Json::Value& setup = setup_ = head_test::nozzle_wiring(o.nozzles);
    auto rule = [&](Json::Value r) { setup["rules"].append(r); };
    Json::Value clamp(Json::objectValue);
    clamp["input"] = kClampIn;
    clamp["outputs"].append(kClampOut);
    clamp["invert"] = true;
    clamp["delay_ms"] = o.clamp_travel_ms;
    rule(clamp);
    rule(parse_json(fmt::format(R"({{"input":{},"flags":["air_lost"],"invert":true}})", kAirIn)));
    rule(parse_json(fmt::format(R"({{"input":{},"flags":["door_open"],"invert":true}})", kDoorIn)));
    for (int a = 0; a < 4; ++a) rule(parse_json(fmt::format(R"({{"alarm":{0},"flags":["servo_alarm.{0}"]}})", a)));
    restart_card();

    for (int i = 0; i < o.nozzles; ++i)
      nozzles.push_back(std::make_shared<CKaNozzle_brellund>("Nozzle" + std::to_string(i + 1), nullptr));
    head = std::make_shared<CKaHead_brellund>(nozzles);
    head->Conf_Load();
    motion_set_machine_safe(true);
    on_pause = [this](std::chrono::microseconds d, int) {
      {
        std::lock_guard<std::mutex> lock(utc_mutex_);
        utc_ += d;
      }
      if (d == std::chrono::milliseconds(10)) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    install([this] {
      std::lock_guard<std::mutex> lock(utc_mutex_);
      return utc_;
    });
    journal_clear();
  }
  ~variant_rig() {
    head_clock_reset();
    motion_set_machine_safe(false);
    machine_code_override(-1);
  }

  // The card as it was set up, Z at 0, the journal empty.
  void restart_card() {
    EXPECT_TRUE(card_start(json_compact(setup_)));
    // Z at the full speed of its limits, so the sequences' moves take moments.
    motion_set_speed(2, speed_cfg_t{-1, 1.0, 1.0, 1.0});
    journal_clear();
  }
  // Switches to the built-in simulated card.
  void use_fake_card() { head_test::start_fake_card(); }
  // Sets or clears a flag of the wiring ("air_lost", "door_open", "servo_alarm.<axis>").
  void flag(const std::string& name, bool on = true) { head_test::card_flag(name, on); }
  // True when the head lock is free (taken and given back at once).
  bool lock_free() {
    bool ran = false;
    head->with_lock([&] { ran = true; });
    return ran;
  }
  // The card's outputs that are on, and axis 2's position in pulses.
  std::vector<int> outputs_on() {
    std::vector<int> out;
    const Json::Value state = card_control_text(R"({"op":"state"})");
    for (const auto& o : state["outputs"]) out.push_back(o.asInt());
    return out;
  }
  double z_pulses() { return card_control_text(R"({"op":"state"})")["axes"][2]["pos"].asDouble(); }
  bool z_busy() { return card_control_text(R"({"op":"state"})")["axes"][2]["busy"].asBool(); }

  // Puts Z at a height in millimetres without a move.
  void place_z(double mm) { ASSERT_EQ(_cmmStSetPosition(2, 0, mm * 1000), 0); }
  // The journal's card writes, moves, sensor reads and velocity moves, with the pauses.
  calls io_steps() {
    return steps({"cmmDoPutOne(", "cmmSxMoveTo(2,", "cmmDiGetOne(", "cmmDoGetOne(", "cmmSxVMoveStart(",
                  "cmmSxStopEmg("});
  }

  ka_nozzle_list nozzles;
  std::shared_ptr<CKaHead_brellund> head;

 private:
  Json::Value setup_;
  head_test::head_env env_;
  head_test::running_io io_;
  std::mutex utc_mutex_;
  head_utc_time utc_{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}};
};

}  // namespace variant_test
