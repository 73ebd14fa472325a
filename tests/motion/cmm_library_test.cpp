// Binding the card library by name, and the card library stand-in behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/botex.h"
#include "core/json_utils.h"
#include "motion/api_comizoa.h"
#include "support/cmm/sim_card.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/expect.h"
#include "support/test_world.h"

namespace {

using steady = std::chrono::steady_clock;

// Card error codes of the stand-in.
constexpr int32_t kNotLoaded = -1100, kBadAxis = -1101, kBadChannel = -1102, kNull = -1103, kBadArgument = -1104,
                  kBusy = -1105, kAlarm = -1106, kBadSetUp = -1107;

int32_t done(int axis) {
  int32_t v = -7;
  EXPECT_EQ(_cmmSxIsDone(axis, &v), 0);
  return v;
}

double position(int axis) {
  double v = -7;
  EXPECT_EQ(_cmmStGetPosition(axis, 0, &v), 0);
  return v;
}

std::atomic<int> interrupts{0};
void count_interrupt() { ++interrupts; }

int32_t input(int channel) {
  int32_t v = -7;
  EXPECT_EQ(_cmmDiGetOne(channel, &v), 0);
  return v;
}

std::string last_error() { return json_compact(cmm_last_error_json()); }

// Seconds of a trapezoid move, as the card plans it.
double move_seconds(double d, double v, double a) {
  double ramps = v * v / a;
  return d >= ramps ? (d - ramps) / v + 2 * v / a : 2 * std::sqrt(d / a);
}

}  // namespace

// ---- binding -------------------------------------------------------------------------------------

TEST(real_load, binds_every_entry_point_of_the_library_found_by_name) {
  log_capture log;
  RealLoad();
  for (int i = 0; i < CMM_ENTRY_COUNT; ++i) EXPECT_TRUE(cmm_entry_bound(i)) << cmm_entry_name(i);
  EXPECT_EQ(log.count("Entered into:RealLoad"), 1);
  // The foundation's error reporters are bound too.
  EXPECT_EQ(_cmmGnDeviceLoad(1, nullptr), 0);
  EXPECT_EQ(_cmmSxMove(99, 1.0, 1), kBadAxis);
  EXPECT_EQ(last_error(), R"({"info":"Invalid axis number [-1101];"})");
  comizoa_uninit();
}

TEST(real_load, a_library_without_one_export_stops_the_binding_there) {
  const std::string what = thrown_what<std::exception>([&] { comizoa_load_library(CMM_MISSING_EXPORT_LIBRARY); });
  EXPECT_NE(what.find("boost::dll::shared_library::get() failed"), std::string::npos) << what;
  // The objects before the missing one stay bound, it and the later ones stay empty.
  for (int i = 0; i < CMM_ENTRY_COUNT; ++i) EXPECT_EQ(cmm_entry_bound(i), i < CMM_ID_cmmSxMove) << cmm_entry_name(i);
  EXPECT_EQ(_cmmSxMoveToStart, nullptr);
  EXPECT_THROW(_cmmSxMoveTo(0, 1.0, 1), std::bad_function_call);
  EXPECT_EQ(_cmmGnDeviceLoad(1, nullptr), 0);
}

TEST(real_load, a_missing_library_is_not_found) {
  log_capture log;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "CmmSDK.DLL is not found! code(9), message(Bad file descriptor)",
                           [&] { comizoa_load_library("libcmmsdk-absent.so"); }));
  EXPECT_EQ(log.count("BRAVE [BOT_ERROR::BE_GENERIC]"), 1);
  for (int i = 0; i < CMM_ENTRY_COUNT; ++i) EXPECT_FALSE(cmm_entry_bound(i));
  comizoa_uninit();  // nothing loaded: nothing to free
}

// ---- the stand-in card ------------------------------------------------------------------------

TEST(sim_card, a_move_takes_the_time_its_speed_pattern_implies) {
  ASSERT_TRUE(card_start(R"({"axes": 2})"));
  // 1000 pulses/s with ramps of 100000 pulses/s²: 40 pulses take 50 ms, 2000 pulses 2 s.
  ASSERT_EQ(_cmmCfgSetSpeedPattern(0, 0, 1000.0, 100000.0, 100000.0), 0);
  ASSERT_EQ(_cmmCfgSetSpeedPattern(1, 0, 1000.0, 100000.0, 100000.0), 0);
  const double short_move = move_seconds(40, 1000, 100000);
  EXPECT_NEAR(short_move, 0.05, 1e-9);

  const auto start = steady::now();
  ASSERT_EQ(_cmmSxMoveStart(0, 2000.0), 0);
  ASSERT_EQ(_cmmSxMove(1, 40.0, 1), 0);  // waits for its own axis only
  EXPECT_GE(steady::now() - start, std::chrono::duration<double>(short_move));
  EXPECT_EQ(done(1), 1);
  EXPECT_EQ(position(1), 40.0);
  EXPECT_EQ(done(0), 0);  // still two seconds to go
  const double midway = position(0);
  EXPECT_GT(midway, 0.0);
  EXPECT_LT(midway, 2000.0);
  EXPECT_EQ(_cmmSxMoveStart(0, 1.0), kBusy);

  // A stop ends the move where the axis is.
  ASSERT_EQ(_cmmSxStop(0, 0, 0), 0);
  EXPECT_EQ(done(0), 1);
  EXPECT_GE(position(0), midway);
  EXPECT_LT(position(0), 2000.0);

  // Waiting returns once the move's time is over.
  const auto back = steady::now();
  ASSERT_EQ(_cmmSxMoveToStart(1, 0.0), 0);
  ASSERT_EQ(_cmmSxWaitDone(1, 0), 0);
  EXPECT_GE(steady::now() - back, std::chrono::duration<double>(short_move));
  EXPECT_EQ(done(1), 1);
  EXPECT_EQ(position(1), 0.0);
}

TEST(sim_card, lines_and_multi_axis_moves_reach_their_targets) {
  ASSERT_TRUE(card_start(R"({"axes": 4, "speed": {"spd": 100000, "acc": 10000000, "dec": 10000000}})"));
  ASSERT_EQ(_cmmIxMapAxes(0, 0b0011, 0), 0);
  const double to[] = {100.0, -50.0};
  ASSERT_EQ(_cmmIxLineTo(0, to, 1), 0);
  EXPECT_EQ(position(0), 100.0);
  EXPECT_EQ(position(1), -50.0);
  ASSERT_EQ(_cmmIxLine(0, to, 1), 0);
  EXPECT_EQ(position(0), 200.0);
  EXPECT_EQ(position(1), -100.0);

  const int32_t axes[] = {2, 3};
  const double dist[] = {5.0, 7.0};
  ASSERT_EQ(_cmmMxMove(2, axes, dist, 1), 0);
  EXPECT_EQ(position(2), 5.0);
  EXPECT_EQ(position(3), 7.0);
  EXPECT_EQ(_cmmMxMove(2, axes, nullptr, 1), kNull);
  EXPECT_EQ(_cmmIxLineTo(1, to, 1), kBadArgument);  // map 1 was never set
}

TEST(sim_card, homing_takes_its_configured_time_and_ends_at_zero) {
  ASSERT_TRUE(card_start(R"({"axes": 2, "home_ms": 30})"));
  ASSERT_EQ(_cmmStSetPosition(1, 0, 123.0), 0);
  int32_t success = -1;
  ASSERT_EQ(_cmmHomeGetSuccess(1, &success), 0);
  EXPECT_EQ(success, 0);
  const auto start = steady::now();
  const int32_t axes[] = {1};
  const int32_t dirs[] = {0};
  ASSERT_EQ(_cmmHomeMoveAllStart(1, axes, dirs), 0);
  ASSERT_EQ(_cmmHomeWaitDone(1, 0), 0);
  EXPECT_GE(steady::now() - start, std::chrono::milliseconds(30));
  int32_t busy = -1;
  ASSERT_EQ(_cmmHomeIsBusy(1, &busy), 0);
  EXPECT_EQ(busy, 0);
  ASSERT_EQ(_cmmHomeGetSuccess(1, &success), 0);
  EXPECT_EQ(success, 1);
  EXPECT_EQ(position(1), 0.0);
  int32_t status = 0;
  ASSERT_EQ(_cmmStReadMioStatuses(1, &status), 0);
  EXPECT_TRUE(status & (1 << 4));  // ORG
}

namespace {

// A card of two axes whose move of 2000 s ends at once and whose homing of 1000 s is over at
// once, homing axis 1 from 123 back to 0.
void expect_moves_and_homing_at_once() {
  ASSERT_TRUE(card_start(R"({"axes": 2, "home_ms": 1000000})"));
  ASSERT_EQ(_cmmCfgSetSpeedPattern(0, 0, 1.0, 100000.0, 100000.0), 0);
  ASSERT_EQ(_cmmSxMoveStart(0, 2000.0), 0);
  EXPECT_EQ(done(0), 1);
  EXPECT_EQ(position(0), 2000.0);
  ASSERT_EQ(_cmmStSetPosition(1, 0, 123.0), 0);
  const int32_t axes[] = {1};
  const int32_t dirs[] = {0};
  ASSERT_EQ(_cmmHomeMoveAllStart(1, axes, dirs), 0);
  int32_t busy = -1;
  ASSERT_EQ(_cmmHomeIsBusy(1, &busy), 0);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(position(1), 0.0);
}

}  // namespace

// Tests of whole machines shorten the card's moves and homing through the environment; a value
// that is no factor leaves them as they are.
TEST(sim_card, the_move_time_scale_shortens_moves_and_homing_only) {
  scoped_env env;
  for (const char* text : {"0", "0.0"}) {
    SCOPED_TRACE(text);
    env.set("CMMSIM_MOVE_TIME_SCALE", text);
    expect_moves_and_homing_at_once();
  }
  for (const char* text : {"fast", "-1", "nan", "2x", ""}) {
    SCOPED_TRACE(text);
    env.set("CMMSIM_MOVE_TIME_SCALE", text);
    ASSERT_TRUE(card_start(R"({"axes": 1})"));
    ASSERT_EQ(_cmmCfgSetSpeedPattern(0, 0, 1.0, 100000.0, 100000.0), 0);
    ASSERT_EQ(_cmmSxMoveStart(0, 2000.0), 0);
    EXPECT_EQ(done(0), 0);
    ASSERT_EQ(_cmmSxStop(0, 0, 0), 0);
  }
}

// The launcher's fast stand-ins: moves and homing take no time where the scale is not set; a
// scale that is set still rules.
TEST(sim_card, fast_stand_ins_move_and_home_at_once) {
  scoped_env env;
  env.unset("CMMSIM_MOVE_TIME_SCALE");
  env.set("KESTRANE_SIM_FAST", "1");
  expect_moves_and_homing_at_once();

  env.set("CMMSIM_MOVE_TIME_SCALE", "1");
  ASSERT_EQ(_cmmSxMoveStart(0, -2000.0), 0);
  EXPECT_EQ(done(0), 0);
  ASSERT_EQ(_cmmSxStop(0, 0, 0), 0);
  env.unset("CMMSIM_MOVE_TIME_SCALE");
  env.set("KESTRANE_SIM_FAST", "0");
  ASSERT_EQ(_cmmSxMoveStart(0, -2000.0), 0);
  EXPECT_EQ(done(0), 0);
  ASSERT_EQ(_cmmSxStop(0, 0, 0), 0);
}

// The launcher's fast stand-ins: the wiring's delays and a nozzle's travel are none, so the
// inputs follow their outputs at the next read, on both edges; otherwise they keep their times.
TEST(sim_card, fast_stand_ins_wire_inputs_to_outputs_at_once) {
  scoped_env env;
  const char* setup = R"({"axes": 0,
    "rules": [{"input": 3, "outputs": [7], "delay_ms": 1000000},
              {"input": 30, "outputs_off": [31], "rise_ms": 1000000}],
    "nozzles": [{"nozzle": 1, "suck_o": 0, "puff_o": 4, "cylinder_o": 16, "cylinder_sensor_i": 12,
                 "air_sensor_i": 8, "travel_ms": 1000000}]})";
  const struct {
    const char* fast;
    bool at_once;
  } cases[] = {{"1", true}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fast);
    env.set("KESTRANE_SIM_FAST", c.fast);
    ASSERT_TRUE(card_start(setup));
    const int follows = c.at_once ? 1 : 0;
    ASSERT_EQ(_cmmDoPutOne(7, 1), 0);
    EXPECT_EQ(input(3), follows) << "delayed rule, rising edge";
    ASSERT_EQ(_cmmDoPutOne(31, 1), 0);
    ASSERT_EQ(_cmmDoPutOne(31, 0), 0);
    EXPECT_EQ(input(30), follows) << "rise delay";
    ASSERT_EQ(_cmmDoPutOne(16, 1), 0);
    EXPECT_EQ(input(12), 1 - follows) << "cylinder down";
    if (!c.at_once) continue;
    ASSERT_EQ(_cmmDoPutOne(7, 0), 0);
    EXPECT_EQ(input(3), 0) << "delayed rule, falling edge";
    ASSERT_EQ(_cmmDoPutOne(16, 0), 0);
    EXPECT_EQ(input(12), 1) << "cylinder up";
  }
  // A bad delay is still refused under the fast stand-ins.
  env.set("KESTRANE_SIM_FAST", "1");
  EXPECT_FALSE(card_start(R"({"axes": 0, "rules": [{"input": 3, "outputs": [7], "delay_ms": "soon"}]})"));
}

TEST(sim_card, counts_status_words_and_argument_errors) {
  ASSERT_TRUE(card_start(R"({"axes": 3, "defined_axes": 4})"));
  int32_t available = 0, defined = 0;
  ASSERT_EQ(_cmmAdvGetNumAvailAxes(&available), 0);
  ASSERT_EQ(_cmmAdvGetNumDefinedAxes(&defined), 0);
  EXPECT_EQ(available, 3);
  EXPECT_EQ(defined, 4);

  ASSERT_EQ(_cmmGnSetServoOn(1, 1), 0);
  int32_t status = 0;
  ASSERT_EQ(_cmmStReadMioStatuses(1, &status), 0);
  EXPECT_EQ(status, (1 << 0) | (1 << 13) | (1 << 18));  // RDY, INP, SVON

  struct {
    int32_t rc;
    int32_t expected;
  } cases[] = {
      {_cmmSxMove(3, 1.0, 1), kBadAxis},
      {_cmmStReadMioStatuses(0, nullptr), kNull},
      {_cmmDoPutOne(128, 1), kBadChannel},
      {_cmmDiGetOne(-1, &status), kBadChannel},
      {_cmmCfgSetSpeedPattern(0, 0, 0.0, 1.0, 1.0), kBadArgument},
      {_cmmDiGetMulti(0, 33, &status), kBadArgument},
      {_cmmErrGetString(0, nullptr, 10), kNull},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected);
  // The error reporter's own failure does not replace the error it reports.
  EXPECT_EQ(last_error(), R"({"info":"Invalid argument [-1104];"})");
  ASSERT_EQ(_cmmErrClearLastCode(), 0);
  EXPECT_EQ(last_error(), R"({"info":"No error [0];"})");

  // Until the device is loaded the card answers nothing but device and error calls.
  ASSERT_EQ(_cmmGnDeviceUnload(), 0);
  EXPECT_EQ(_cmmSxMove(0, 1.0, 1), kNotLoaded);
  int32_t loaded = -1;
  EXPECT_EQ(_cmmGnDeviceIsLoaded(&loaded), 0);
  EXPECT_EQ(loaded, 0);
}

TEST(sim_card, inputs_follow_outputs_and_flags_by_wiring_rules) {
  ASSERT_TRUE(card_start(R"({"axes": 1,
    "inputs": {"20": 1},
    "rules": [
      {"input": 3, "outputs": [7], "delay_ms": 40},
      {"input": 4, "outputs": [7], "invert": true},
      {"input": 5, "outputs": [8], "flags": ["chip.1"]},
      {"input": 6, "flags": ["door_open"], "invert": true}]})"));
  EXPECT_EQ(input(20), 1);  // held on
  EXPECT_EQ(input(3), 0);
  EXPECT_EQ(input(4), 1);
  EXPECT_EQ(input(6), 1);  // door closed

  // Suction without a chip shows no vacuum; with one held, it does.
  ASSERT_EQ(_cmmDoPutOne(8, 1), 0);
  EXPECT_EQ(input(5), 0);
  card_control_text(R"({"op":"flag","name":"chip.1","on":true})");
  EXPECT_EQ(input(5), 1);
  ASSERT_EQ(_cmmDoPutOne(8, 0), 0);
  EXPECT_EQ(input(5), 0);

  card_control_text(R"({"op":"flag","name":"door_open","on":true})");
  EXPECT_EQ(input(6), 0);

  // A delayed input turns on no sooner than its delay after the output.
  const auto start = steady::now();
  ASSERT_EQ(_cmmDoPutOne(7, 1), 0);
  EXPECT_EQ(input(4), 0);
  while (input(3) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(steady::now() - start, std::chrono::milliseconds(40));

  // Forcing overrides the wiring until released.
  card_control_text(R"({"op":"input","channel":3,"value":0})");
  EXPECT_EQ(input(3), 0);
  card_control_text(R"({"op":"input","channel":3,"value":null})");
  EXPECT_EQ(input(3), 1);

  int32_t word = 0;
  ASSERT_EQ(_cmmDiGetMulti(0, 32, &word), 0);
  EXPECT_EQ(static_cast<uint32_t>(word), (1u << 3) | (1u << 20));
  ASSERT_EQ(_cmmDoGetMulti(0, 32, &word), 0);
  EXPECT_EQ(static_cast<uint32_t>(word), 1u << 7);
}

// A ready signal that a short pulse clears: off at once while the output is on, back only a
// set time after it goes off, however short the pulse was.
TEST(sim_card, a_rise_delay_holds_back_only_the_edge_to_on) {
  ASSERT_TRUE(card_start(R"({"axes": 0,
    "rules": [{"input": 30, "outputs_off": [31], "rise_ms": 60},
              {"input": 9, "outputs": [7], "outputs_off": [8]}]})"));
  EXPECT_EQ(input(30), 1) << "on from the start";

  ASSERT_EQ(_cmmDoPutOne(31, 1), 0);
  EXPECT_EQ(input(30), 0) << "drops with no delay";
  // The delay starts inside the call, after `off`: a read within 60 ms of `off` must see the
  // input down; a slower read (a loaded machine) proves nothing and is not judged.
  const auto off = steady::now();
  ASSERT_EQ(_cmmDoPutOne(31, 0), 0);
  const int right_after = input(30);
  if (steady::now() - off < std::chrono::milliseconds(60)) EXPECT_EQ(right_after, 0) << "still down right after the pulse";
  ASSERT_TRUE(eventually([] { return input(30) == 1; }));
  EXPECT_GE(steady::now() - off, std::chrono::milliseconds(60));

  // Outputs that must be on and outputs that must be off, together.
  EXPECT_EQ(input(9), 0);
  ASSERT_EQ(_cmmDoPutOne(7, 1), 0);
  EXPECT_EQ(input(9), 1);
  ASSERT_EQ(_cmmDoPutOne(8, 1), 0);
  EXPECT_EQ(input(9), 0);

  // The exchanger's faults are forcings: the input stays 0 or 1 whatever the output does.
  card_control_text(R"({"op":"input","channel":30,"value":0})");
  EXPECT_EQ(input(30), 0);
  card_control_text(R"({"op":"input","channel":30,"value":1})");
  ASSERT_EQ(_cmmDoPutOne(31, 1), 0);
  EXPECT_EQ(input(30), 1);
  card_control_text(R"({"op":"input","channel":30,"value":null})");
  EXPECT_EQ(input(30), 0);
}

// The chip supply of whole runs: each descent with suction on takes a chip unless the
// nozzle's script says no; a descent with a chip held (a place) uses no script entry.
TEST(sim_card, the_chip_supply_gives_a_chip_at_each_descent_its_script_allows) {
  ASSERT_TRUE(card_start(R"({"axes": 0, "nozzles": [{"nozzle": 1, "suck_o": 0, "puff_o": 4, "cylinder_o": 16,
    "cylinder_sensor_i": 12, "air_sensor_i": 8, "travel_ms": 0},
    {"nozzle": 2, "suck_o": 1, "puff_o": 5, "cylinder_o": -1, "cylinder_sensor_i": -1, "air_sensor_i": 9}]})"));
  const auto holds = [](int n = 1) {
    return card_control_text(R"({"op":"nozzle","nozzle":)" + std::to_string(n) + "}")["holds"].asBool();
  };
  // One descent: suction on, down, up again; whether the nozzle held a chip while down.
  const auto descend = [&](bool suction_before) {
    if (suction_before) EXPECT_EQ(_cmmDoPutOne(0, 1), 0);
    EXPECT_EQ(_cmmDoPutOne(16, 1), 0);
    EXPECT_EQ(_cmmDoPutOne(0, 1), 0);
    const bool held = holds() && input(8) == 1;
    EXPECT_EQ(_cmmDoPutOne(16, 0), 0);
    return held;
  };
  const auto let_go = [&] {
    EXPECT_EQ(_cmmDoPutOne(4, 1), 0);
    EXPECT_EQ(_cmmDoPutOne(0, 0), 0);
    EXPECT_EQ(_cmmDoPutOne(4, 0), 0);
    EXPECT_FALSE(holds());
  };

  EXPECT_FALSE(descend(true)) << "no supply: the card answers as without it";
  EXPECT_EQ(_cmmDoPutOne(0, 0), 0);

  card_control_text(R"({"op":"supply","on":true,"nozzle":1,"script":[false,true,false]})");
  EXPECT_FALSE(descend(true)) << "the script's first descent";
  EXPECT_EQ(_cmmDoPutOne(0, 0), 0);
  EXPECT_TRUE(descend(false)) << "suction switched on once down still takes the chip";
  // A place: down with the chip, puff, suction back on while still down: no second chip, and
  // the script's third entry is still to come.
  EXPECT_EQ(_cmmDoPutOne(16, 1), 0);
  EXPECT_EQ(_cmmDoPutOne(4, 1), 0);
  EXPECT_EQ(_cmmDoPutOne(4, 0), 0);
  EXPECT_FALSE(holds());
  EXPECT_EQ(_cmmDoPutOne(16, 0), 0);
  EXPECT_FALSE(descend(true)) << "the script's third descent";
  EXPECT_EQ(_cmmDoPutOne(0, 0), 0);
  EXPECT_TRUE(descend(true)) << "script used up: every descent gives a chip";
  let_go();
  EXPECT_EQ(card_control_text(R"({"op":"nozzle","nozzle":1})")["released"].asInt(), 2) << "the place and the let-go";

  card_control_text(R"({"op":"supply","on":false})");
  EXPECT_FALSE(descend(true));
  EXPECT_EQ(_cmmDoPutOne(0, 0), 0);

  // Bad requests are refused, the supply left as it was.
  for (const char* bad : {R"({"op":"supply","nozzle":9,"script":[true]})",
                          R"({"op":"supply","nozzle":1,"script":[1]})", R"({"op":"supply","nozzle":1,"script":true})"})
    EXPECT_FALSE(card_control_text(bad, true)["ok"].asBool()) << bad;
  EXPECT_FALSE(descend(true));

  // A nozzle without cylinder always counts as down: each switch of its suction to on is a
  // descent. A puff lets the chip go; suction left on takes no second one.
  card_control_text(R"({"op":"supply","on":true,"nozzle":2,"script":[false]})");
  EXPECT_EQ(_cmmDoPutOne(1, 1), 0);
  EXPECT_FALSE(holds(2)) << "scripted no";
  EXPECT_EQ(_cmmDoPutOne(1, 0), 0);
  EXPECT_EQ(_cmmDoPutOne(1, 1), 0);
  EXPECT_TRUE(holds(2));
  EXPECT_EQ(input(9), 1);
  EXPECT_EQ(_cmmDoPutOne(5, 1), 0);
  EXPECT_EQ(_cmmDoPutOne(5, 0), 0);
  EXPECT_FALSE(holds(2));
  EXPECT_EQ(input(9), 0);
}

// The launcher's wiring files switch the supply on from the set-up: a program that never calls
// the control entry runs whole jobs on it.
TEST(sim_card, the_chip_supply_is_on_from_a_set_up_that_says_so) {
  ASSERT_TRUE(card_start(R"({"axes": 0, "supply": true, "nozzles": [{"nozzle": 1, "suck_o": 0, "puff_o": 4,
    "cylinder_o": -1, "cylinder_sensor_i": -1, "air_sensor_i": 8}]})"));
  EXPECT_EQ(input(8), 0);
  EXPECT_EQ(_cmmDoPutOne(0, 1), 0);
  EXPECT_EQ(input(8), 1) << "the first descent takes a chip";
  EXPECT_FALSE(card_start(R"({"axes": 0, "supply": 1})")) << "a supply that is not true or false";
}

TEST(sim_card, injected_faults_alarms_and_stuck_axes) {
  ASSERT_TRUE(card_start(R"({"axes": 3, "speed": {"spd": 100000, "acc": 10000000, "dec": 10000000},
    "faults": [{"entry": "cmmSxMove", "code": -42, "text": "Encoder lost", "times": 1, "axis": 2}]})"));
  // The fault fires for its axis only, once.
  EXPECT_EQ(_cmmSxMove(1, 10.0, 1), 0);
  EXPECT_EQ(_cmmSxMove(2, 10.0, 1), -42);
  EXPECT_EQ(last_error(), R"({"info":"Encoder lost [-42];"})");
  EXPECT_EQ(_cmmSxMove(2, 10.0, 1), 0);

  // A servo alarm interrupts, shows in the status word, refuses moves and clears with an alarm reset.
  ASSERT_EQ(_cmmIntHandlerSetup(2, count_interrupt, 0, nullptr), 0);
  ASSERT_EQ(_cmmIntHandlerEnable(1), 0);
  card_control_text(R"({"op":"alarm","axis":1,"on":true})");
  EXPECT_EQ(interrupts, 1);
  int32_t status = 0;
  ASSERT_EQ(_cmmStReadMioStatuses(1, &status), 0);
  EXPECT_EQ(status & 0b11, 0b10);
  EXPECT_EQ(_cmmSxMove(1, 1.0, 1), kAlarm);
  ASSERT_EQ(_cmmGnSetAlarmRes(1, 1), 0);
  ASSERT_EQ(_cmmStReadMioStatuses(1, &status), 0);
  EXPECT_EQ(status & 0b11, 0b01);

  // A stuck axis never finishes: a waiter returns only when another thread stops it.
  card_control_text(R"({"op":"stuck","axis":0,"on":true})");
  ASSERT_EQ(_cmmSxMoveStart(0, 5.0), 0);
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_EQ(_cmmSxWaitDone(0, 0), 0);
    waited = true;
  });
  EXPECT_EQ(done(0), 0);
  EXPECT_FALSE(waited);
  ASSERT_EQ(_cmmSxStopEmg(0), 0);
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(done(0), 1);
  EXPECT_EQ(position(0), 0.0);
}

TEST(sim_card, keeps_a_journal_of_calls_with_arguments_and_times) {
  ASSERT_TRUE(card_start(R"({"axes": 2})"));
  card_control_text(R"({"op":"journal_clear"})");
  _cmmSxMoveStart(1, 12.5);
  _cmmGnInitFromFile("setup.cme");
  int32_t v = 0;
  _cmmDiGetOne(3, &v);
  const Json::Value reply = card_control_text(R"({"op":"journal"})");
  const Json::Value& journal = reply["journal"];
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["fn"].asString(), "cmmSxMoveStart");
  EXPECT_EQ(json_compact(journal[0]["args"]), "[1,12.5]");
  EXPECT_EQ(json_compact(journal[1]["args"]), R"(["setup.cme"])");
  EXPECT_EQ(json_compact(journal[2]["args"]), R"([3,"ptr"])");
  EXPECT_LE(journal[0]["t_us"].asInt64(), journal[1]["t_us"].asInt64());
  EXPECT_LE(journal[1]["t_us"].asInt64(), journal[2]["t_us"].asInt64());
}

// A wait polls a status read without pause, thousands of times a second: the commands before it
// stay in the journal however many reads follow, and the whole journal keeps the call order.
TEST(sim_card, polls_past_the_journals_length_never_push_a_command_out) {
  ASSERT_TRUE(card_start(R"({"axes": 2})"));
  card_control_text(R"({"op":"journal_clear"})");
  ASSERT_EQ(_cmmSxMoveStart(1, 12.5), 0);
  int32_t v = 0;
  for (int i = 0; i < 25000; ++i) _cmmDiGetOne(3, &v);
  ASSERT_EQ(_cmmSxMoveStart(0, 2.0), 0);

  const Json::Value moves = card_journal("cmmSxMoveStart");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(json_compact(moves[0]["args"]), "[1,12.5]");
  EXPECT_EQ(json_compact(moves[1]["args"]), "[0,2.0]");
  // The reads keep their own last calls, a bounded number.
  const auto reads = card_journal("cmmDiGetOne").size();
  EXPECT_GT(reads, 0u);
  EXPECT_LT(reads, 25000u);
  const Json::Value all = card_control_text(R"({"op":"journal"})")["journal"];
  ASSERT_EQ(all.size(), reads + 2);
  EXPECT_EQ(all[0]["fn"].asString(), "cmmSxMoveStart");
  EXPECT_EQ(all[1]["fn"].asString(), "cmmDiGetOne");
  EXPECT_EQ(all[all.size() - 1]["fn"].asString(), "cmmSxMoveStart");
  EXPECT_FALSE(card_control_text(R"({"op":"journal","fn":7})", true)["ok"].asBool());
}

// A day of status reads from several waits keeps the journal within its size: the calls a
// test reads stay, the reads give way.
TEST(sim_card, polls_of_many_entry_points_keep_the_journal_within_a_megabyte) {
  ASSERT_TRUE(card_start(R"({"axes": 2})"));
  card_control_text(R"({"op":"journal_clear"})");
  ASSERT_EQ(_cmmSxMoveStart(1, 12.5), 0);
  int32_t v = 0;
  int32_t mio = 0;
  for (int i = 0; i < 12000; ++i) {
    _cmmDiGetOne(3, &v);
    _cmmDoPutOne(5, i % 2);
    _cmmStReadMioStatuses(0, &mio);
  }
  ASSERT_EQ(_cmmSxMoveStart(0, 2.0), 0);
  const Json::Value all = card_control_text(R"({"op":"journal"})")["journal"];
  EXPECT_LT(all.size(), 36002u);
  EXPECT_LE(json_compact(all).size(), size_t{1} << 20);
  ASSERT_EQ(card_journal("cmmSxMoveStart").size(), 2u);
  EXPECT_EQ(all[all.size() - 1]["fn"].asString(), "cmmSxMoveStart");
}

TEST(sim_card, a_bad_set_up_file_is_reported_and_keeps_the_device_closed) {
  test_home home;
  const std::string file = (home.root() / "wiring.json").string();
  std::ofstream(file) << R"({"axes": 2, "rules": [{"input": 500}]})";
  home.env().set("CMMSIM_CONFIG", file);
  RealLoad();
  const auto reply = card_control_text(R"({"op":"reset"})", true);
  EXPECT_FALSE(reply["ok"].asBool());
  EXPECT_NE(reply["error"].asString().find("rule input out of range"), std::string::npos) << reply["error"].asString();
  EXPECT_EQ(_cmmGnDeviceLoad(1, nullptr), kBadSetUp);

  std::ofstream(file) << R"({"axes": 2, "inputs": {"9": 1}})";
  EXPECT_TRUE(card_control_text(R"({"op":"reset"})")["ok"].asBool());
  EXPECT_EQ(_cmmGnDeviceLoad(1, nullptr), 0);
  EXPECT_EQ(input(9), 1);

  EXPECT_FALSE(card_control_text("not json", true)["ok"].asBool());
  EXPECT_FALSE(card_control_text(R"({"op":"launch"})", true)["ok"].asBool());
}

TEST(sim_card, the_shipped_wiring_gives_air_door_and_servo_alarms) {
  test_home home;
  home.env().set("CMMSIM_CONFIG", CMM_WIRING_MOTION);
  RealLoad();
  card_control_text(R"({"op":"reset"})");
  ASSERT_EQ(_cmmGnDeviceLoad(1, nullptr), 0);
  EXPECT_EQ(input(0), 1);
  EXPECT_EQ(input(1), 1);
  card_control_text(R"({"op":"flag","name":"air_lost","on":true})");
  EXPECT_EQ(input(0), 0);

  int32_t status = 0;
  ASSERT_EQ(_cmmStReadMioStatuses(2, &status), 0);
  EXPECT_EQ(status & 0b10, 0);
  card_control_text(R"({"op":"flag","name":"servo_alarm.2","on":true})");
  ASSERT_EQ(_cmmStReadMioStatuses(2, &status), 0);
  EXPECT_EQ(status & 0b10, 0b10);
  // An alarm reset does not help while the drive still reports its fault.
  ASSERT_EQ(_cmmGnSetAlarmRes(2, 1), 0);
  ASSERT_EQ(_cmmStReadMioStatuses(2, &status), 0);
  EXPECT_EQ(status & 0b10, 0b10);
  card_control_text(R"({"op":"flag","name":"servo_alarm.2","on":false})");
  ASSERT_EQ(_cmmStReadMioStatuses(2, &status), 0);
  EXPECT_EQ(status & 0b10, 0);

  // The tray exchanger: ready drops with the exchange output and comes back after it.
  EXPECT_EQ(input(30), 1);
  ASSERT_EQ(_cmmDoPutOne(31, 1), 0);
  EXPECT_EQ(input(30), 0);
  ASSERT_EQ(_cmmDoPutOne(31, 0), 0);
  EXPECT_TRUE(eventually([] { return input(30) == 1; }));
}

// With a world the card moves the nozzles' rotation axes in it, and a chip a nozzle holds turns
// with its axis; a world found stuck (its writer stopped half-way) fails the call that met it
// with the reason, once, and the card goes on without it.
TEST(sim_card, turns_held_chips_with_their_rotation_axes_and_drops_a_stuck_world) {
  test_home home;
  const std::string path = test_world::path();
  simworld::create(path, test_world::exact({{0, 0}}, {3}, 0.1), {{"TapeIn1_Cell1", {0, 0, 0}, {}}});
  ASSERT_TRUE(card_start(R"({"axes": 4, "supply": true, "nozzles": [{"nozzle": 1, "suck_o": 0, "puff_o": 4,
    "cylinder_o": -1, "cylinder_sensor_i": -1, "air_sensor_i": 8}]})"));
  card_control_text(R"({"op":"world","path":")" + path + R"("})");
  simworld::world w(path);
  ASSERT_EQ(_cmmDoPutOne(0, 1), 0);  // suction on: the nozzle takes a chip from the supply
  ASSERT_TRUE(w.held(1));
  EXPECT_NEAR(w.held(1)->turn, 0, 1e-9);
  ASSERT_EQ(_cmmSxMove(3, 30.0, 1), 0);
  EXPECT_NEAR(w.held(1)->turn, 3, 1e-9);

  w.abandon_change();
  EXPECT_EQ(_cmmSxMoveToStart(3, 0.0), -1108);
  int32_t code = 0;
  ASSERT_EQ(_cmmErrGetLastCode(&code), 0);
  EXPECT_EQ(code, -1108);
  char text[512] = {};
  ASSERT_EQ(_cmmErrGetString(code, text, sizeof text), 0);
  EXPECT_NE(std::string(text).find("is stuck in a change"), std::string::npos) << text;
  // Without the world the card answers as before.
  EXPECT_EQ(_cmmSxWaitDone(3, 0), 0);
  EXPECT_EQ(position(3), 0.0);
  EXPECT_EQ(card_control_text(R"({"op":"world","path":null})")["ok"].asBool(), true);
}
