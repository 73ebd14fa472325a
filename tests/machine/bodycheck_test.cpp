// The body check under both of its names, on the card library stand-in: air, door, then the
// servo alarms of the axes.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "machine/machine_fixture.h"
#include "support/log_capture.h"

using namespace machine_test;

namespace {

// The doubled braces are fmt's escape for single ones: set_alarm(2, true) sends
// {"op":"alarm","axis":2,"on":true}.
void set_alarm(int axis, bool on) {
  card_control_text(fmt::format(R"({{"op":"alarm","axis":{},"on":{}}})", axis, on));
}

}  // namespace

TEST(BodyCheck, NamesTheFirstCheckThatFails) {
  machine_env env("tq05a", card::sim);
  const auto air = std::to_string(machine_conf.air_sensor_i);
  const auto door = std::to_string(machine_conf.door_sensor_i);
  // error_lines counts the logged errors that contain "Servo ". With alarms on 2 and 5 it is still
  // 1, since the check stops at the lowest axis; with bad air it is 0, since the axes are not
  // reached.
  struct {
    const char* what;
    bool air_check, door_check;
    const char* air_in;
    const char* door_in;
    std::vector<int> alarms;
    avatar_check_result expected;
    int error_lines;
  } cases[] = {
      {"air bad, door open", true, true, "0", "0", {}, {-1, "Air pressure is not good."}, 0},
      {"door open", true, true, "1", "0", {}, {-1, "Do keep door closed, while machine is powered on."}, 0},
      {"checks off, alarms on 2 and 5", false, false, "0", "0", {2, 5}, {-1, "Servo 2 alarm on!"}, 1},
      {"all fine", true, true, "1", "1", {}, {0, "all good."}, 0},
      {"air bad hides an alarm", true, true, "0", "1", {0}, {-1, "Air pressure is not good."}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_conf.machine_air_ensure = c.air_check;
    machine_conf.machine_door_ensure = c.door_check;
    head_test::force_input(machine_conf.air_sensor_i, c.air_in);
    head_test::force_input(machine_conf.door_sensor_i, c.door_in);
    // All eight axes are cleared first, so the "all fine" row does not depend on the alarms that
    // the row before it set on 2 and 5.
    for (int axis = 0; axis < 8; ++axis) set_alarm(axis, false);
    for (int axis : c.alarms) set_alarm(axis, true);
    log_capture log;
    const auto first = avatar_bodycheck();
    EXPECT_EQ(first, c.expected);
    EXPECT_EQ(head_test::count_at(log, klog::error, "Servo "), c.error_lines);
    if (c.error_lines) {
      EXPECT_EQ(head_test::count_at(log, klog::error, "Servo 2: 0b"), 1);
    }
    // The second name is called only after the log lines are counted; with an alarm on, its own
    // error line would otherwise raise the count.
    EXPECT_EQ(avatar_action_guard(), first);
  }
}
