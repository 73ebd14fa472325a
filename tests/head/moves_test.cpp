// The head's moves on the card stand-in: the order of the XY move's steps, the limits and
// targets that are not finite, the Z move's clamping and ignored card codes, the positioning
// operations, relative moves and jogs, raising the nozzles, and two threads moving the head.
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/config_yaml.h"
#include "core/botex.h"
#include "guarded_head.h"
#include "media/media_fixture.h"
#include "motion/mileage.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace head_test;
using namespace std::chrono_literals;
using calls = std::vector<std::string>;

namespace {

constexpr int kError = 4;
// Speed factors of 1, for moves where the profile should not change the speed.
const triplet_t kUnit{1.0, 1.0, 1.0};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The calls that map, set a speed or move, in order.
calls motion_calls() {
  calls out;
  // The opening bracket in each entry keeps longer names out: "cmmSxMoveTo(" does not match
  // cmmSxMoveToStart, so the turns of the nozzles are not in this list.
  for (const auto& call : journal_calls())
    for (const char* entry : {"cmmIxMapAxes(", "cmmCfgSetSpeedPattern(", "cmmIxLineTo(", "cmmSxMove(", "cmmSxMoveTo("})
      if (call.rfind(entry, 0) == 0) out.push_back(call);
  return out;
}

// Reads the speed back from the card, so a test sees the product of all factors and not just that
// a call was made.
double speed_of(int axis) {
  int32_t mode = 0;
  double spd = 0, acc = 0, dec = 0;
  EXPECT_EQ(_cmmCfgGetSpeedPattern(axis, &mode, &spd, &acc, &dec), 0);
  return spd;
}

// Counts the position signals raised.
struct signal_counter {
  signal_counter() {
    for (auto* s : {&sig_head_x, &sig_head_y, &sig_head_z, &sig_head_r1, &sig_head_r2, &sig_head_r3, &sig_head_r4}) {
      // The size before the connection is added becomes the slot's index, so the arrays follow the
      // order of the list above: x is 0, y is 1, z is 2 and r1 to r4 are 3 to 6.
      const std::size_t index = connections.size();
      connections.emplace_back(s->connect([this, index](double v) {
        ++counts[index];
        last[index] = v;
      }));
    }
  }
  std::vector<boost::signals2::scoped_connection> connections;
  int counts[7] = {};
  // Starts at zero, so a signal that was not raised reads as position 0.0.
  double last[7] = {};
};

}  // namespace

class moves : public guarded_head {};

TEST_F(moves, xy_move_steps_in_order) {
  // Sets the configured machine speed on axis 0 and reads it back, as the base for the factor
  // checked after the move.
  const double base_x = [] {
    motion_set_speed(0, motion_speed_cfg_x());
    return speed_of(0);
  }();
  options_set_motion_ix_cfg_axis_x(triplet_t{0.5, 1.0, 1.0});
  journal_clear();
  const auto before = mileage::mileage_values();
  place_axis(0, 40.0);
  place_axis(1, 20.0);
  signal_counter signals;
  const double xy[2] = {100.0, 50.0};
  head->_xy_to(xy, triplet_t{0.5, 1.0, 1.0}, 1);
  const calls moved = motion_calls();
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[0], "cmmIxMapAxes(0,3,0)");
  EXPECT_EQ(moved[1].rfind("cmmCfgSetSpeedPattern(0,", 0), 0u);
  EXPECT_EQ(moved[2].rfind("cmmCfgSetSpeedPattern(1,", 0), 0u);
  // The card takes pulses, 500 for each unit of X and Y: 100.0 becomes 50000.0 and 50.0 becomes
  // 25000.0.
  EXPECT_EQ(moved[3], "cmmIxLineTo(0,[50000.0,25000.0],1)");
  // Machine speed × option × the caller's profile.
  EXPECT_DOUBLE_EQ(speed_of(0), base_x * 0.25);
  const auto after = mileage::mileage_values();
  // X goes from 40 to 100 and Y from 20 to 50. The odometer adds 60 and 30 for the axes, but the
  // straight line, about 67.08, for the combined distance.
  EXPECT_DOUBLE_EQ(after.x - before.x, 60.0);
  EXPECT_DOUBLE_EQ(after.y - before.y, 30.0);
  EXPECT_DOUBLE_EQ(after.xy - before.xy, std::hypot(60.0, 30.0));
  EXPECT_EQ(after.times_xy - before.times_xy, 1);
  EXPECT_EQ(signals.counts[0], 1);
  EXPECT_EQ(signals.counts[6], 1);
  EXPECT_DOUBLE_EQ(signals.last[0], 100.0);
  EXPECT_DOUBLE_EQ(signals.last[1], 50.0);

  // Unsafe: mapping and speeds are set, nothing counted, nothing moved.
  motion_set_machine_safe(false);
  journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is NOT in safe condition; Please redo probe/home.",
                           [&] { head->_xy_to(xy, kUnit, 1); }));
  EXPECT_EQ(motion_calls().size(), 3u);
  EXPECT_EQ(mileage::mileage_values().times_xy, after.times_xy);

  // A refused line move throws with the card's error after counting.
  motion_set_machine_safe(true);
  // With "times" at 1 the fault hits a single call, so it does not need to be taken back.
  card_control_text(R"({"op":"fault","entry":"cmmIxLineTo","code":-10,"text":"line refused","times":1})");
  const raised r = catch_botex([&] { head->_xy_to(xy, kUnit, 1); });
  EXPECT_EQ(r.code, BE_COMIZOA);
  EXPECT_EQ(r.info, "line refused [-10];");
  EXPECT_EQ(mileage::mileage_values().times_xy, after.times_xy + 1);
}

TEST_F(moves, limits_and_targets_that_are_not_finite) {
  struct row {
    double x, y;
    const char* refusal;  // nullptr: accepted
  };
  // Both ends of the range are allowed: 1000.0 and -5.0 pass, -5.01 and 1000.5 do not. NaN
  // compares false with everything, so the check has to ask whether a value lies inside the range;
  // asking whether it lies outside would let NaN through.
  const row rows[] = {
      {1000.0, 1000.0, nullptr},
      {-5.0, -5.0, nullptr},
      {-5.01, 0.0, "x is over limit:-5.0099999999999998"},
      {1000.5, 0.0, "x is over limit:1000.5"},
      {0.0, 1001.0, "y is over limit: 1001"},
      {kNaN, 0.0, "x is over limit:nan"},
      {0.0, kNaN, "y is over limit: nan"},
      {-kInf, 0.0, "x is over limit:-inf"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.x << " " << r.y);
    const auto before = mileage::mileage_values();
    journal_clear();
    const double xy[2] = {r.x, r.y};
    if (!r.refusal) {
      // Wait is 0, so the accepted move is still running when the call returns; the two stops end
      // it before the next row starts.
      EXPECT_NO_THROW(head->_xy_to(xy, kUnit, 0));
      _cmmSxStopEmg(0);
      _cmmSxStopEmg(1);
      continue;
    }
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.refusal, [&] { head->_xy_to(xy, kUnit, 1); }));
    EXPECT_FALSE(journal_has("cmmIxMapAxes"));
    // The range is checked before the axes are mapped or a speed is set, which is earlier than the
    // machine-safe check of _xy_to().
    EXPECT_TRUE(motion_calls().empty());
    EXPECT_EQ(mileage::mileage_values().times_xy, before.times_xy);
  }

  struct zrow {
    double z;
    const char* refusal;
  };
  // Unlike X and Y, the upper limit of Z is excluded, so 50.0 itself is refused. Minus infinity is
  // refused too, although a finite negative target is clamped to 0.
  const zrow zrows[] = {{50.0, "Z is over limit: 50.000000 >= 50.000000"},
                        {kNaN, "Z is over limit: nan >= 50.000000"},
                        {-kInf, "Z is over limit: -inf >= 50.000000"},
                        {kInf, "Z is over limit: inf >= 50.000000"}};
  for (const auto& r : zrows) {
    SCOPED_TRACE(r.z);
    const auto before = mileage::mileage_values();
    journal_clear();
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.refusal, [&] { head->_z_to(r.z, 1); }));
    // Here the whole journal must be empty, not just the motion calls: the refusal comes before
    // the card is asked anything.
    EXPECT_TRUE(journal_calls().empty());
    const auto after = mileage::mileage_values();
    EXPECT_EQ(after.times_z, before.times_z);
    EXPECT_EQ(after.z, before.z);
  }
}

TEST_F(moves, z_move_clamps_counts_and_ignores_listed_codes) {
  const auto before = mileage::mileage_values();
  head->_z_to(-3.0, 1);
  // The target -3.0 is below zero and reaches the card as 0.0, without an exception.
  EXPECT_EQ(calls_of("cmmSxMoveTo"), calls{"cmmSxMoveTo(2,0.0,1)"});
  auto after = mileage::mileage_values();
  EXPECT_DOUBLE_EQ(after.z - before.z, 3.0);
  EXPECT_EQ(after.times_z - before.times_z, 1);

  // Puts code -10 on the ignore list of axis 2. The refused move then counts as done: the error is
  // logged, nothing is thrown and the position signal still goes out.
  comizoa_init_limit(YAML::Load("AXIS_2: {IGNORE: [-10]}"));
  card_control_text(R"({"op":"fault","entry":"cmmSxMoveTo","code":-10,"text":"at the limit","times":1})");
  {
    log_capture log;
    signal_counter signals;
    EXPECT_NO_THROW(head->_z_to(20.0, 1));
    EXPECT_EQ(count_at(log, kError, "last error ignored: at the limit [-10];"), 1);
    EXPECT_EQ(signals.counts[2], 1);
  }
  // Code -11 is not on the list, so the same call now throws with the card's text and code.
  card_control_text(R"({"op":"fault","entry":"cmmSxMoveTo","code":-11,"text":"refused","times":1})");
  const raised r = catch_botex([&] { head->_z_to(20.0, 1); });
  EXPECT_EQ(r.code, BE_COMIZOA);
  EXPECT_EQ(r.info, "refused [-11];");
  // The list is set through a free function and does not belong to the fixture, so it is emptied
  // again for the tests that follow.
  comizoa_init_limit(YAML::Load("{}"));
}

TEST_F(moves, wait_zero_returns_while_moving_and_unsafe_camera_moves_nothing) {
  signal_counter signals;
  const double xy[2] = {900.0, 900.0};
  // The target is far away and wait is 0, so the call must come back with the axes still moving.
  head->_xy_to(xy, kUnit, 0);
  // Starts at 1, so that the 0 expected below can only come from the card.
  int32_t done = 1;
  ASSERT_EQ(_cmmSxIsDone(0, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_LT(signals.last[0], 900.0);
  _cmmSxStopEmg(0);
  _cmmSxStopEmg(1);

  motion_set_machine_safe(false);
  journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is NOT in safe condition; Please redo probe/home.",
                           [&] { head->CameraTo(std::make_shared<ka_point_t>(10.0, 10.0, 0.0), 1, kUnit); }));
  // CameraTo() refuses before its Z raise and before mapping the axes, while _xy_to() called
  // directly maps and sets speeds first.
  EXPECT_TRUE(xyz_moves().empty());
  EXPECT_FALSE(journal_has("cmmIxMapAxes"));
  EXPECT_TRUE(head->lock_free());
}

TEST_F(moves, nozzle_to_turns_for_the_medium_and_offsets_the_target) {
  auto kio = media_test::test_kio::make("Tray");
  auto slot = std::make_shared<CSlot_p>(kio, "R1C1");
  slot->set_org(100.0, 50.0, 3.0);
  nozzles[0]->offset_slot().set_org(10.0, 5.0, 0.0);
  struct row {
    const char* what;
    ka_point_p p;
    double pick_angle, angle_offset;
    const char* turn;
  };
  // The card gets ten steps for each degree. For a slot the pick angle and the offset are added:
  // 90 - 90 gives 0.0, and 30 + 0 gives 300.0. A plain point has no medium, so neither its 30 nor
  // its 15 counts and the nozzle turns to 0.0.
  const row rows[] = {
      {"pick angle 90, offset -90", slot, 90.0, -90.0, "cmmSxMoveToStart(4,0.0)"},
      {"pick angle 30", slot, 30.0, 0.0, "cmmSxMoveToStart(4,300.0)"},
      {"plain point", std::make_shared<ka_point_t>(100.0, 50.0, 3.0), 30.0, 15.0, "cmmSxMoveToStart(4,0.0)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    options_set_io_pick_angle(r.pick_angle);
    journal_clear();
    EXPECT_EQ(head->NozzleTo(r.p, 0, ka_point_t(1.0, 2.0, 0.0), r.angle_offset, kUnit, 1), 0);
    // The turn may reach the journal after NozzleTo() has returned, hence the wait.
    EXPECT_TRUE(eventually([&] { return journal_has(r.turn); }, 2s)) << r.turn << testing::PrintToString(journal_calls());
    // The nozzle's own offset is subtracted and the caller's is added: 100 - 10 + 1 = 91 and 50 -
    // 5 + 2 = 47, times 500 pulses.
    EXPECT_EQ(calls_of("cmmIxLineTo"), calls{"cmmIxLineTo(0,[45500.0,23500.0],1)"});
    EXPECT_TRUE(calls_of("cmmSxMoveTo").empty());
    // The turn has to end before the next row clears the journal and starts another one on the
    // same axis.
    ASSERT_TRUE(eventually([&] { return nozzles[0]->rotate_wait() == 0; }));
  }
  // The head's own slot "Ref" has no medium: zero.
  options_set_io_pick_angle(30.0);
  journal_clear();
  head->set_org(20.0, 20.0, 0.0);
  // The head itself serves as the target point. Pick angle 30 and offset 20 are both left out of
  // the turn.
  EXPECT_EQ(head->NozzleTo(head, 0, ka_point_t(), 20.0, kUnit, 1), 0);
  EXPECT_TRUE(eventually([&] { return journal_has("cmmSxMoveToStart(4,0.0)"); }));

  // A nozzle the head does not have: nothing turns or moves.
  journal_clear();
  // The head has nozzles 0 to 3, so 4 is the first number too high and -1 the first too low. Both
  // are refused before a card call is made and before any lock is left held.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "abnormal nozzle number.",
                           [&] { head->NozzleTo(slot, 4, ka_point_t(), 0.0, kUnit, 1); }));
  const double xy[2] = {1.0, 1.0};
  EXPECT_TRUE(expect_botex(BE_GENERIC, "abnormal nozzle number.", [&] { head->NozzleXYTo(xy, -1, kUnit, 1); }));
  EXPECT_TRUE(journal_calls().empty());
  EXPECT_TRUE(head->lock_free());
}

TEST_F(moves, nozzle_xy_to_raises_first_and_z_to_sets_its_speed) {
  nozzles[1]->offset_slot().set_org(-10.0, 4.0, 0.0);
  place_axis_z(5.0);
  journal_clear();
  const double xy[2] = {20.0, 16.0};
  head->NozzleXYTo(xy, 1, kUnit, 1);
  // Z stands at 5.0 and is first raised to 2.0. Z has 1000 pulses for each unit, hence 2000.0.
  EXPECT_EQ(motion_calls().front(), "cmmSxMoveTo(2,2000.0,1)");
  // Subtracting the offset of nozzle 1 gives 20 + 10 = 30 and 16 - 4 = 12, times 500 pulses.
  EXPECT_EQ(motion_calls().back(), "cmmIxLineTo(0,[15000.0,6000.0],1)");
  // Axis 5 turns nozzle 1. NozzleXYTo() gets bare coordinates and leaves the angle as it is.
  EXPECT_FALSE(journal_has("cmmSxMoveToStart(5,"));

  // The configured speed is set and read first, because ZTo() multiplies it by the option, 0.5
  // here.
  motion_set_speed(2, motion_speed_cfg_z());
  const double base = speed_of(2);
  options_set_motion_move_cfg_axis_z(triplet_t{0.5, 1.0, 1.0});
  journal_clear();
  double z = 7.5;
  EXPECT_EQ(head->ZTo(z), 0);
  const calls moved = motion_calls();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].rfind("cmmCfgSetSpeedPattern(2,", 0), 0u);
  EXPECT_EQ(moved[1], "cmmSxMoveTo(2,7500.0,1)");
  EXPECT_DOUBLE_EQ(speed_of(2), base * 0.5);
}

TEST_F(moves, relative_moves_and_jogs) {
  // No guard, no limit, no odometer: with an alarm, Z deep and a cylinder down they still move.
  card_flag("servo_alarm.3", true);
  place_axis_z(30.0);
  nozzles[0]->cylinder_down(true, false);
  ASSERT_TRUE(eventually([&] { return !nozzles[0]->cylinder_sensor(); }));
  const auto before = mileage::mileage_values();
  journal_clear();
  signal_counter signals;
  EXPECT_EQ(head->move_x_by(25.0), 0);
  EXPECT_EQ(head->move_y_by(-1.0), 0);
  EXPECT_EQ(head->move_z_by(5.0), 0);
  const calls moved = motion_calls();
  // Each relative move is a pair, first the speed and then the move, so the moves are at the odd
  // indices.
  ASSERT_EQ(moved.size(), 6u);
  EXPECT_EQ(moved[1], "cmmSxMove(0,12500.0,1)");
  EXPECT_EQ(moved[3], "cmmSxMove(1,-500.0,1)");
  EXPECT_EQ(moved[5], "cmmSxMove(2,5000.0,1)");
  EXPECT_EQ((std::vector<int>(signals.counts, signals.counts + 7)), (std::vector<int>{1, 1, 1, 0, 0, 0, 0}));
  // The signal carries the new absolute position, 30 + 5, and not the step.
  EXPECT_DOUBLE_EQ(signals.last[2], 35.0);
  EXPECT_EQ(mileage::mileage_values().times_xy, before.times_xy);
  EXPECT_EQ(mileage::mileage_values().x, before.x);

  // Jogs of 1 mm or less skip the guards; longer ones run them.
  journal_clear();
  EXPECT_EQ(head->do_x(1.0), 0);
  EXPECT_EQ(head->do_y(-1.0), 0);
  // The limit of 1 is included in the short jogs: 1.0 and -1.0 passed above, while 1.01 is
  // checked. It applies to the size of the step, so -1.5 is checked as well.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Servo is not ready.", [&] { head->do_x(1.01); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Servo is not ready.", [&] { head->do_x_reversed(2.0); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Servo is not ready.", [&] { head->do_z(-1.5); }));
  EXPECT_EQ(calls_of("cmmSxMove"), (calls{"cmmSxMove(0,500.0,1)", "cmmSxMove(1,-500.0,1)"}));
  card_flag("servo_alarm.3", false);
  place_axis_z(5.0);
  // With the alarm gone the cylinder of nozzle 0, still down, is the next thing found. The servo
  // is therefore checked before the nozzles.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Nozzle is not in proper position.", [&] { head->do_x_reversed(2.0); }));
  nozzles[0]->cylinder_up(true, false);
  ASSERT_TRUE(eventually([&] { return nozzles[0]->cylinder_sensor(); }));
  journal_clear();
  EXPECT_EQ(head->do_x_reversed(2.0), 0);
  // The reversed jog turns the sign: 2.0 becomes -2.0, or -1000 pulses.
  EXPECT_EQ(calls_of("cmmSxMove"), calls{"cmmSxMove(0,-1000.0,1)"});

  // The Z jog checks servo, air and door only.
  place_axis_z(30.0);
  nozzles[2]->cylinder_down(true, false);
  journal_clear();
  // Z at 30 and a lowered cylinder would stop an X jog, but this one must go through.
  EXPECT_EQ(head->do_z(5.0), 0);
  EXPECT_EQ(calls_of("cmmSxMove"), calls{"cmmSxMove(2,5000.0,1)"});
  card_flag("air_lost", true);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Air pressure is not ready.", [&] { head->do_z(5.0); }));

  // A step that is not a number is refused by the pulse conversion; unsafe moves set the speed only.
  card_flag("air_lost", false);
  journal_clear();
  // NaN is not greater than 1 in a comparison, so it takes the path of the short jogs without
  // guards. That is why the conversion refuses it, even though nozzle 2 has been driven down.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "bad arguments.", [&] { head->do_x(kNaN); }));
  motion_set_machine_safe(false);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is NOT in safe condition; Please redo probe/home.",
                           [&] { head->move_y_by(1.0); }));
  // This one call is the speed set by move_y_by(); the refused NaN jog added none.
  EXPECT_EQ(motion_calls().size(), 1u);
  EXPECT_TRUE(head->lock_free());
}

TEST_F(moves, prepare_xy_move_raises_every_nozzle) {
  // Sleeping moves the test clock forward, so the time-outs below pass without real waiting.
  clock.advance_on_sleep(true);
  nozzles[1]->cylinder_down(true, false);
  nozzles[3]->cylinder_down(true, false);
  journal_clear();
  EXPECT_EQ(head->PrepareXYMove(5s), 0);
  calls ups;
  // All four cylinders are driven up in nozzle order, also the two that are up already. The output
  // numbers come from the configuration, so the test does not depend on the wiring.
  for (int n = 1; n <= 4; ++n) ups.push_back(fmt::format("cmmDoPutOne({},0)", conf_value_json(fmt::format("nozzle{}_cylinder_o", n)).asInt()));
  EXPECT_EQ(calls_of("cmmDoPutOne"), ups);
  for (const auto& n : nozzles) EXPECT_TRUE(n->cylinder_sensor());

  // A time-out of 0 fails at once, also with every cylinder home.
  clock.clear_sleeps();
  {
    log_capture log;
    EXPECT_EQ(head->PrepareXYMove(0ms), -1);
    EXPECT_EQ(count_at(log, kError, "Failed to Wait, Not all nozzle are in right position."), 1);
    EXPECT_TRUE(clock.sleeps().empty());
  }
  // A cylinder stuck down: -1 after the time-out, the cylinders left driven up.
  force_input(static_cast<int>(machine_conf.nozzle3_cylinder_sensor_i), "0");
  {
    log_capture log;
    EXPECT_EQ(head->PrepareXYMove(100ms), -1);
    // Ten sleeps fill the 100 ms, so the sensors are polled every 10 ms.
    EXPECT_EQ(clock.sleeps().size(), 10u);
    EXPECT_EQ(count_at(log, kError, "Failed to Wait, Not all nozzle are in right position."), 1);
  }
  // Takes the forced value away, so that the last call below can succeed again.
  force_input(static_cast<int>(machine_conf.nozzle3_cylinder_sensor_i), "null");

  // It takes no head lock.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    head->with_lock([&] {
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  // The other thread holds the head lock until release is set, which happens after this call. If
  // PrepareXYMove() needed the lock, it could not return here.
  EXPECT_EQ(head->PrepareXYMove(5s), 0);
  release = true;
  holder.join();
}

TEST_F(moves, two_threads_never_overlap_their_moves) {
  // Every round does one positioning and one Z move. The final Z of at least 5.0 leaves the axis
  // low, so a following positioning has to raise it.
  auto mover = [&](double x) {
    for (int i = 0; i < 4; ++i) {
      head->CameraTo(std::make_shared<ka_point_t>(x + i, x, 0.0), 1, kUnit);
      double z = 5.0 + i;
      head->ZTo(z);
    }
  };
  std::thread a(mover, 10.0);
  std::thread b(mover, 60.0);
  a.join();
  b.join();
  // A positioning holds the lock from its Z raise to the end of its line move: no other
  // thread's move comes between the two.
  calls order;
  for (const auto& call : motion_calls())
    if (call.rfind("cmmSxMoveTo(2,", 0) == 0 || call.rfind("cmmIxLineTo(", 0) == 0) order.push_back(call);
  // Two threads with four rounds each give 8 raises, 8 line moves and 8 moves from ZTo(), 24 in
  // all.
  ASSERT_EQ(order.size(), 24u);
  int lines = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i].rfind("cmmIxLineTo(", 0) != 0) continue;
    ++lines;
    ASSERT_GE(i, 1u);
    // The call right before a line move must be the raise to 2.0 of the same positioning.
    EXPECT_EQ(order[i - 1], "cmmSxMoveTo(2,2000.0,1)") << testing::PrintToString(order);
    // Two raises in a row before a line would mean that both threads had begun a positioning
    // before either had finished.
    if (i >= 2) EXPECT_NE(order[i - 2], "cmmSxMoveTo(2,2000.0,1)") << testing::PrintToString(order);
  }
  EXPECT_EQ(lines, 8);
  // The sim's axes report no motion left between two calls of different threads.
  int32_t done = 0;
  // done starts at 0 here, so the 1 has to come from the card.
  ASSERT_EQ(_cmmSxIsDone(0, &done), 0);
  EXPECT_EQ(done, 1);
}
