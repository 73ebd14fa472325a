#pragma once
// A whole machine for the action and query entries: built as the boot builds it, on the card
// library stand-in with the motion layer's inputs wired (air on input 0, door on input 1, the
// servo alarms by flag, the tray exchanger's ready input 30 on its output 31) or on the
// built-in simulated card; the machine safe, the journal cleared.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "engine/bnw_lists.h"
#include "engine/engine_test_util.h"
#include "head/head_fixture.h"
#include "machine/ka_avatar.h"
#include "machine/machine_fixture.h"
#include "motion/ka_motion.h"
#include "vision/visiton_t.h"

namespace machine_api_test {

using opt = std::optional<std::string>;
inline const opt none;

inline const std::string kTrue = R"({"ack":0,"payload":true})";
inline const std::string kFalse = R"({"ack":0,"payload":false})";
inline const std::string kNull = R"({"ack":0,"payload":null})";

// The machine, built when the test asks for it so that it may change the configuration first.
class built_on_card : public testing::Test {
 protected:
  explicit built_on_card(const std::string& model = "tq05a", machine_test::card kind = machine_test::card::sim)
      : env_(model, kind), kind_(kind) {
    machine_conf.machine_air_ensure = true;
    machine_conf.machine_door_ensure = true;
    machine_conf.air_sensor_i = 0;
    machine_conf.door_sensor_i = 1;
    machine_conf.physical_limit = "1000 1000 50";
    machine_conf.safe_z = 10.0;
    machine_conf.zero_z = 3.0;
  }
  ~built_on_card() override {
    machine_.reset();
    motion_set_machine_safe(false);
  }

  void build() {
    if (kind_ == machine_test::card::sim)
      head_test::start_guarded_card(model_row_of(machine_code())->nozzles);
    machine_.emplace();
    motion_set_machine_safe(true);
    head_test::journal_clear();
  }

 private:
  machine_test::machine_env env_;
  machine_test::card kind_;
  std::optional<machine_test::built_machine> machine_;
};

// The rebuild as the application shell does it at a reload, on the fixture's machine: the
// engine's lists let go, the instance closed and made again, the engine set up anew.
inline void machine_fixture_rebuild() {
  engine_test::engine_lists_clear();
  visiton_release();
  if (auto avatar = ka_avatar()) {
    avatar->Close();
    avatar->Release();
  }
  ka_avatar_set(ka_avatar_make(machine_code()));
  ASSERT_EQ(ka_avatar()->Create(), 0);
  ASSERT_EQ(ka_avatar()->Conf_Load(), 0);
  ASSERT_EQ(ka_avatar()->Open(), 0);
  bnw_visiton_init();
  bnw_visiton_reload();
  bnw::bnw_setup();
}

// The index of the first journal call that begins with one of the texts; -1 when none does.
inline int first_call(const std::vector<std::string>& starts) {
  const auto calls = head_test::journal_calls();
  for (size_t i = 0; i < calls.size(); ++i)
    for (const auto& s : starts)
      if (calls[i].rfind(s, 0) == 0) return static_cast<int>(i);
  return -1;
}

// Calls that move X, Y or Z (axes 0, 1, 2).
inline int first_xy_move() { return first_call({"cmmIxLine", "cmmSxMoveTo(0,", "cmmSxMoveTo(1,", "cmmSxMove(0,", "cmmSxMove(1,"}); }
inline int first_z_move() { return first_call({"cmmSxMoveTo(2,", "cmmSxMove(2,", "cmmSxMoveStart(2,", "cmmSxMoveToStart(2,"}); }
inline bool moved() { return first_xy_move() >= 0 || first_z_move() >= 0; }

// A configuration channel of nozzle n (1 to 4), such as "suck_o".
inline int nozzle_channel(int n, const char* key) {
  return conf_value_json(fmt::format("nozzle{}_{}", n, key)).asInt();
}

inline bool near(double a, double b) { return std::fabs(a - b) < 1e-6; }

}  // namespace machine_api_test
