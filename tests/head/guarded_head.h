#pragma once
// A tq05a head on the card stand-in with air, door and servo alarms wired, four nozzles on
// rotation axes 4 to 7, the machine safe, and the moves and guards reachable. X and Y have
// 10000 pulses per 20 mm, Z 10000 pulses per 10 mm; the travel limit is "1000 1000 50".
#include <chrono>
#include <filesystem>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/locale.h"
#include "core/paths.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "head_fixture.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "motion/mileage.h"
#include "support/test_env.h"

namespace head_test {

class test_head : public CKaHead {
 public:
  using CKaHead::CKaHead;
  using CKaHead::_xy_to;
  using CKaHead::_z_to;
  using CKaHead::guard_texts;
  using CKaHead::readiness_guards;
  using CKaHead::probe_r;
  using CKaHead::probe_xy;
  using CKaHead::probe_z;
  // True when the head lock is free (taken and given back at once).
  bool lock_free() {
    bool ran = false;
    with_lock([&] { ran = true; });
    return ran;
  }
};

class guarded_head : public testing::Test {
 public:
  guarded_head() = default;
  explicit guarded_head(const std::string& model) : env(model) {}
  void SetUp() override {
    machine_conf.physical_limit = "1000 1000 50";
    machine_conf.safe_z = 10.0;
    machine_conf.zero_z = 2.0;
    machine_conf.machine_air_ensure = true;
    machine_conf.machine_door_ensure = true;
    machine_conf.air_sensor_i = 0;
    machine_conf.door_sensor_i = 1;
    machine_conf.head_axis_x_ppt = machine_conf.head_axis_y_ppt = machine_conf.head_axis_z_ppt = 10000;
    machine_conf.head_axis_x_pitch = machine_conf.head_axis_y_pitch = 20;
    machine_conf.head_axis_z_pitch = 10;
    start_guarded_card(wired_nozzles);
    for (int i = 0; i < wired_nozzles; ++i)
      nozzles.push_back(std::make_shared<CKaNozzle>("Nozzle" + std::to_string(i + 1),
                                                    std::make_shared<CRotateAxis>(4 + i, 3600)));
    make_head();
    motion_set_machine_safe(true);
    journal_clear();
  }
  void TearDown() override { motion_set_machine_safe(false); }

  // Makes the head anew over the nozzles as they are now: a head keeps the list it was made
  // with, so a test that swaps a nozzle makes the head again.
  void make_head() {
    head = std::make_shared<test_head>(nozzles);
    head->Conf_Load();
  }

  // Puts an axis at a position in millimetres without a move.
  void place_axis(int axis, double mm) {
    const double pitch = axis == 2 ? 10.0 : 20.0;
    ASSERT_EQ(_cmmStSetPosition(axis, 0, mm * 10000 / pitch), 0);
  }
  void place_axis_z(double mm) { place_axis(2, mm); }

  head_env env;
  // The nozzles wired on the card and made for the head.
  int wired_nozzles = 4;
  manual_clock clock;
  running_io io;
  ka_nozzle_list nozzles;
  std::shared_ptr<test_head> head;
};

// The card calls that move X, Y or Z.
inline std::vector<std::string> xyz_moves() {
  std::vector<std::string> out;
  for (const auto& call : journal_calls()) {
    if (call.rfind("cmmIxLine", 0) == 0 || call.rfind("cmmMx", 0) == 0) out.push_back(call);
    for (const char* axis : {"0,", "1,", "2,"})
      for (const char* entry : {"cmmSxMove(", "cmmSxMoveTo(", "cmmSxMoveStart(", "cmmSxMoveToStart("})
        if (call.rfind(std::string(entry) + axis, 0) == 0) out.push_back(call);
  }
  return out;
}

// Whether the journal holds a call that starts with the text.
inline bool journal_has(const std::string& start) {
  for (const auto& call : journal_calls())
    if (call.rfind(start, 0) == 0) return true;
  return false;
}

// The head test catalogue installed as the global locale for the life of the object.
class german_catalogue {
 public:
  german_catalogue() {
    const std::filesystem::path dir = std::filesystem::path(path_system().string()) / "translations/de/LC_MESSAGES";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(HEAD_CATALOGUE, dir / "qubel.mo", std::filesystem::copy_options::overwrite_existing);
    env_.unset("LC_ALL");
    env_.unset("LC_MESSAGES");
    env_.set("LANG", "de_DE.UTF-8");
    locale_set_std_locale();
  }
  ~german_catalogue() { std::locale::global(std::locale::classic()); }

 private:
  scoped_env env_;
};

}  // namespace head_test
