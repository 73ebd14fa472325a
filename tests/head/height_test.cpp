// The height probe on the card stand-in: readiness, the order of a successful probe, the
// search's failure exits and the exits that must still stop Z, the bounded cylinder wait, and
// the probe on the built-in simulated card.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "guarded_head.h"
#include "step_recorder.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/test_world.h"

using namespace head_test;
using namespace std::chrono_literals;
using calls = std::vector<std::string>;

namespace {

constexpr int kDebug = 1;
constexpr int kError = 4;

// The probe's head on the stand-in, Z at 1 mm, with its steps recorded.
class probe_fixture : public guarded_head, public step_recorder {
 public:
  void SetUp() override {
    guarded_head::SetUp();
    // Z at 1 mm (1000 pulses), and a search fast enough to reach a surface in a moment.
    place_axis_z(1.0);
    options_set_motion_auto_height_cfg_axis_z({0.01, 1.0, 1.0});
    install([this] { return clock.now(); });
    journal_clear();
  }

  calls steps() { return step_recorder::steps({"cmmDoPutOne(", "cmmSxVMoveStart(", "cmmSxStopEmg(", "cmmSxMoveTo(2,"}); }
  int stops() { return static_cast<int>(calls_of("cmmSxStopEmg").size()); }
  bool z_busy() { return card_control_text(R"({"op":"state"})")["axes"][2]["busy"].asBool(); }

  int probe(double z_limit, double& height, int nozzle = 0) {
    return head->auto_height(nullptr, z_limit, height, nozzle);
  }
};

int suck_o() { return static_cast<int>(conf_nozzle1_suck_o()); }
int puff_o() { return static_cast<int>(conf_nozzle1_puff_o()); }
int cyl_o() { return static_cast<int>(conf_nozzle1_cylinder_o()); }
std::string put(int channel, int value) { return fmt::format("cmmDoPutOne({},{})", channel, value); }

calls suck() { return {put(puff_o(), 0), put(suck_o(), 1)}; }
calls puff() { return {put(puff_o(), 1), put(suck_o(), 0)}; }
calls shut() { return {put(puff_o(), 0), put(suck_o(), 0)}; }

calls join(std::initializer_list<calls> parts) {
  calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The stop routine as the journal shows it, Z going back to zero_z (2 mm = 2000 pulses).
calls stop_routine() {
  return join({{"cmmSxStopEmg(2)"}, puff(), {"sleep 50000"}, shut(), {"sleep 100000"}, {put(cyl_o(), 0)},
               {"speed z", "cmmSxMoveTo(2,2000.0,1)", "sleep 100000"}});
}

void surface_under_nozzle1(double pulses) {
  card_control_text(fmt::format(R"({{"op":"surface","nozzle":1,"z":{}}})", pulses));
}

}  // namespace

TEST_F(probe_fixture, NotReadyAtTheStartReturnsMinusOneAndTouchesNothing) {
  struct row {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<row> rows = {
      {"servo alarm", [] { card_flag("servo_alarm.0", true); }},
      {"door open", [] { card_flag("door_open", true); }},
      {"air lost", [] { card_flag("air_lost", true); }},
      {"z below safe_z", [this] { place_axis_z(12.0); }},
      {"cylinder down", [] { ASSERT_EQ(_cmmDoPutOne(static_cast<int>(conf_nozzle2_cylinder_o()), 1), 0); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_guarded_card(4);
    place_axis_z(1.0);
    r.make();
    // Let the delayed wiring (the door, the cylinder's travel) settle.
    std::this_thread::sleep_for(40ms);
    journal_clear();
    double height = -7.0;
    EXPECT_EQ(probe(20.0, height), -1);
    EXPECT_EQ(height, -7.0);
    EXPECT_TRUE(calls_of("cmmDoPutOne").empty());
    EXPECT_TRUE(xyz_moves().empty());
    EXPECT_TRUE(calls_of("cmmSxVMoveStart").empty());
    EXPECT_TRUE(calls_of("cmmCfgSetSpeedPattern").empty());
  }
}

TEST_F(probe_fixture, FindsTheSurfaceInTheStepsOrder) {
  log_capture log;
  std::vector<std::string> signals;
  std::vector<boost::signals2::scoped_connection> connections;
  for (auto* s : {&sig_head_x, &sig_head_y, &sig_head_z, &sig_head_r1, &sig_head_r2, &sig_head_r3, &sig_head_r4})
    connections.emplace_back(s->connect([&signals](double) { signals.push_back("signal"); }));
  // The machine speed plays no part in the search's speed.
  options_set_machine_speed(2);
  surface_under_nozzle1(3000);

  double height = -1.0;
  ASSERT_EQ(probe(20.0, height), 0);
  EXPECT_GE(height, 3.0);
  EXPECT_LT(height, 4.0);
  EXPECT_GT(passes(), 0);

  calls s = steps();
  // The search's polls, between the velocity move and the stop routine, are not part of the
  // order: cut them out.
  calls order;
  for (const auto& c : s)
    if (c != "sleep 2000") order.push_back(c);
  // The cylinder wait's polls after the stop routine.
  while (!order.empty() && order.back() == "sleep 50000") order.pop_back();
  const calls expected = join({suck(), {"sleep 2000000"}, puff(), {"sleep 1000000"}, shut(), suck(),
                               // The cylinder's auto delay (first drive after a long rest), then the
                               // probe's own half second.
                               {put(cyl_o(), 1), "sleep 500000", "sleep 500000"},
                               {"speed z", "cmmSxVMoveStart(2,1)"},
                               stop_routine()});
  EXPECT_EQ(order, expected);
  EXPECT_EQ(count_at(log, kDebug, "Using z_limit: 20"), 1);

  // The search speed: full axis maxima × the option; the return: the Z pattern × its option.
  const Json::Value speeds = card_journal("cmmCfgSetSpeedPattern");
  std::vector<Json::Value> z_speeds;
  for (const auto& r : speeds)
    if (r["args"][0].asInt() == 2) z_speeds.push_back(r["args"]);
  ASSERT_EQ(z_speeds.size(), 2u);
  const comizoa_limit_t limit = conf_comizoa_limits()[2];
  EXPECT_EQ(z_speeds[0][1].asInt(), -1);
  EXPECT_DOUBLE_EQ(z_speeds[0][2].asDouble(), limit.veloc_limit * 0.01);
  EXPECT_DOUBLE_EQ(z_speeds[0][3].asDouble(), limit.accel_limit * 1.0);
  const speed_cfg_t back = motion_scale_speed_cfg(motion_speed_cfg_z(), options_get_motion_move_cfg_axis_z());
  EXPECT_DOUBLE_EQ(z_speeds[1][2].asDouble(), limit.veloc_limit * back.spd);

  // Z's return emits the seven signals, and the end of the probe once more.
  EXPECT_EQ(signals.size(), 14u);
  EXPECT_FALSE(z_busy());
  EXPECT_TRUE(head->lock_free());
}

TEST_F(probe_fixture, VacuumAtTheStartTakesTheStartingZ) {
  force_input(static_cast<int>(conf_nozzle1_air_sensor_i()), "1");
  // Z creeps, so that the moment between the start of its move and the look at the vacuum,
  // however long a busy machine makes it, leaves it where it started.
  options_set_motion_auto_height_cfg_axis_z({0.001, 1.0, 1.0});
  double height = -1.0;
  ASSERT_EQ(probe(20.0, height), 0);
  EXPECT_EQ(passes(), 0);
  EXPECT_NEAR(height, 1.0, 0.05);
  EXPECT_EQ(stops(), 1);
}

// In the stand-ins' world the search stops where Z reaches the true height of the place under
// the nozzle (the head's X and Y plus the nozzle's offset), and over nothing it finds nothing.
TEST_F(probe_fixture, InTheWorldTheSearchStopsOnThePlaceUnderTheNozzle) {
  simworld::setup s;
  s.mm_per_unit = {20.0 / 10000, 20.0 / 10000, 10.0 / 10000};
  const ka_point_t& o = nozzles[0]->offset_slot();
  s.nozzle_offsets = {{o.x(), o.y()}, {o.x(), o.y()}, {o.x(), o.y()}, {o.x(), o.y()}};
  s.error_mm = 0;
  place_axis(0, 100.0);
  place_axis(1, 50.0);
  const std::string path = test_world::path();
  simworld::create(path, s, {{"P", {100.0 + o.x(), 50.0 + o.y(), 3.456}, {}}});
  card_control_text(R"({"op":"world","path":")" + path + R"("})");

  double height = -1.0;
  ASSERT_EQ(probe(20.0, height), 0);
  EXPECT_NEAR(height, 3.456, 1e-6);
  EXPECT_EQ(stops(), 1);

  // 5 mm beside the place: the search runs to its limit.
  place_axis(0, 105.0);
  height = -7.0;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to probe height, z over limit.", [&] { probe(4.0, height); }));
  EXPECT_EQ(height, -7.0);
  card_control_text(R"({"op":"world","path":null})");
}

TEST_F(probe_fixture, SearchFailuresRunTheStopRoutineFirst) {
  struct row {
    const char* name;
    double z_limit;
    std::function<void(int)> at_pass;
    const char* text;
  };
  const std::vector<row> rows = {
      {"z limit not deeper than Z", 1.0, [](int) {}, "Failed to probe height, z over limit."},
      {"z limit not a number", std::numeric_limits<double>::quiet_NaN(), [](int) {},
       "Failed to probe height, z over limit."},
      {"door opened", 45.0, [](int p) { if (p == 1) card_flag("door_open", true); },
       "Failed to probe height, door is not secured."},
      {"air lost", 45.0, [](int p) { if (p == 1) card_flag("air_lost", true); },
       "Failed to probe height, air is not good."},
      {"servo alarm", 45.0, [](int p) { if (p == 1) card_flag("servo_alarm.0", true); },
       "Failed to probe height, servo error."},
      {"no vacuum for more than 60 s", 45.0,
       [this](int p) {
         // Exactly 60 s goes on; one tick more ends it.
         if (p == 1) set_ticks(kT0 + 600000000);
         if (p == 2) set_ticks(kT0 + 600000001);
       },
       "Failed to probe height, timeout error."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_guarded_card(4);
    place_axis_z(1.0);
    set_ticks(kT0);
    clear_steps();
    on_pause = [&r](std::chrono::microseconds, int pass) {
      if (pass) r.at_pass(pass);
    };
    log_capture log;
    double height = -7.0;
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.text, [&] { probe(r.z_limit, height); }));
    EXPECT_EQ(height, -7.0);
    EXPECT_EQ(stops(), 1);
    EXPECT_FALSE(z_busy());
    // The stop routine ran before the error: its Z return is the last move.
    const calls s = steps();
    ASSERT_GE(s.size(), stop_routine().size());
    EXPECT_EQ(calls(s.end() - static_cast<long>(stop_routine().size()), s.end()), stop_routine());
    if (std::string(r.name) == "no vacuum for more than 60 s") {
      EXPECT_EQ(count_at(log, kError, "time out: 1000[1/10000000]s, 600001001[1/10000000]s, 600000001[1/10000000]s"),
                1);
    }
  }
}

TEST_F(probe_fixture, AFailingStopRoutineReplacesTheSearchError) {
  on_pause = [](std::chrono::microseconds, int pass) {
    if (pass == 1) {
      motion_set_machine_safe(false);
      card_flag("door_open", true);
    }
  };
  double height = -7.0;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is NOT in safe condition; Please redo probe/home.",
                           [&] { probe(40.0, height); }));
  EXPECT_EQ(stops(), 1);
  EXPECT_TRUE(head->lock_free());
}

TEST_F(probe_fixture, ExitsOutsideTheChecksStillStopZOnce) {
  const std::string fault = R"({"op":"fault","entry":"cmmStGetPosition","axis":2,"times":1,"code":-5})";
  struct row {
    const char* name;
    bool vacuum;
    std::function<void(std::chrono::microseconds, int)> at_pause;
    bool botex;
  };
  const std::vector<row> rows = {
      // The fault is set during the last pause before Z starts.
      {"position refused in the search", false,
       [&](std::chrono::microseconds d, int) { if (d == 500ms) card_control_text(fault); }, true},
      {"position refused at the height read", true,
       [&](std::chrono::microseconds d, int) { if (d == 500ms) card_control_text(fault); }, true},
      {"interrupted during a pause", false,
       [](std::chrono::microseconds, int pass) { if (pass == 2) throw boost::thread_interrupted(); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_guarded_card(4);
    place_axis_z(1.0);
    if (r.vacuum) force_input(static_cast<int>(conf_nozzle1_air_sensor_i()), "1");
    on_pause = r.at_pause;
    double height = -7.0;
    bool interrupted = false;
    raised e;
    try {
      e = catch_botex([&] { probe(40.0, height); });
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
    if (r.botex) {
      EXPECT_TRUE(e.thrown);
      EXPECT_EQ(e.code, BE_COMIZOA);
    } else {
      EXPECT_TRUE(interrupted);
    }
    EXPECT_EQ(height, -7.0);
    EXPECT_EQ(stops(), 1);
    EXPECT_FALSE(z_busy());
    EXPECT_TRUE(head->lock_free());
  }
}

TEST_F(probe_fixture, ACylinderStuckDownEndsTheWaitAfterFiveSeconds) {
  const int sensor = static_cast<int>(conf_nozzle1_cylinder_sensor_i());
  force_input(static_cast<int>(conf_nozzle1_air_sensor_i()), "1");
  on_pause = [sensor](std::chrono::microseconds d, int) {
    // The stop routine's first pause: from here the sensor never reports home.
    if (d == 50000us) force_input(sensor, "0");
  };
  double height = -7.0;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to probe height, cylinder error.", [&] { probe(40.0, height); }));
  EXPECT_EQ(height, -7.0);
  EXPECT_EQ(stops(), 1);
  // 50 ms polls (the stop routine's first one included) until 5 s have passed on the steady clock.
  int polls = 0;
  for (const auto& s : steps())
    if (s == "sleep 50000") ++polls;
  EXPECT_EQ(polls, 101);
}

TEST_F(probe_fixture, WrongNozzleNumberIsRefusedBeforeAnything) {
  double height = -7.0;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "abnormal nozzle number.", [&] { probe(40.0, height, 4); }));
  EXPECT_TRUE(journal_calls().empty());
}

TEST(probe_card, VelocityMoveDirectionOneIsPositive) {
  head_env env;
  start_wired_card(1);
  ASSERT_EQ(_cmmCfgSetSpeedPattern(2, -1, 100000.0, 1000000.0, 1000000.0), 0);
  for (int dir : {1, 0}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(_cmmStSetPosition(2, 0, 0.0), 0);
    ASSERT_EQ(_cmmSxVMoveStart(2, dir), 0);
    double pos = 0.0;
    ASSERT_TRUE(eventually([&] {
      EXPECT_EQ(_cmmStGetPosition(2, 0, &pos), 0);
      return std::fabs(pos) > 10.0;
    }));
    ASSERT_EQ(_cmmSxStopEmg(2), 0);
    EXPECT_EQ(pos > 0, dir == 1);
  }
}

TEST(probe_card, SurfaceClosesTheTipOnlyWithSuctionOnCylinderDownAndZThere) {
  head_env env;
  start_wired_card(1, 0);
  const int suck = static_cast<int>(conf_nozzle1_suck_o());
  const int cyl = static_cast<int>(conf_nozzle1_cylinder_o());
  const int air = static_cast<int>(conf_nozzle1_air_sensor_i());
  card_control_text(R"({"op":"surface","nozzle":1,"z":500})");
  auto vacuum = [air] {
    int32_t v = -1;
    EXPECT_EQ(_cmmDiGetOne(air, &v), 0);
    return v;
  };
  struct row {
    int suck, cyl;
    double z;
    int expected;
  };
  for (const row& r : {row{1, 1, 500, 1}, row{1, 1, 600, 1}, row{1, 1, 499, 0}, row{0, 1, 600, 0},
                       row{1, 0, 600, 0}}) {
    SCOPED_TRACE(fmt::format("suck {} cylinder {} z {}", r.suck, r.cyl, r.z));
    ASSERT_EQ(_cmmDoPutOne(suck, r.suck), 0);
    ASSERT_EQ(_cmmDoPutOne(cyl, r.cyl), 0);
    ASSERT_EQ(_cmmStSetPosition(2, 0, r.z), 0);
    EXPECT_EQ(vacuum(), r.expected);
  }
  // Z moving onto the surface between two reads.
  ASSERT_EQ(_cmmDoPutOne(suck, 1), 0);
  ASSERT_EQ(_cmmDoPutOne(cyl, 1), 0);
  ASSERT_EQ(_cmmStSetPosition(2, 0, 0.0), 0);
  ASSERT_EQ(_cmmCfgSetSpeedPattern(2, -1, 10000.0, 1000000.0, 1000000.0), 0);
  ASSERT_EQ(_cmmSxVMoveStart(2, 1), 0);
  EXPECT_TRUE(eventually([&] { return vacuum() == 1; }));
  ASSERT_EQ(_cmmSxStopEmg(2), 0);
  card_control_text(R"({"op":"surface","nozzle":1,"z":null})");
  EXPECT_EQ(vacuum(), 0);
}

TEST(probe_fake, NoPausesAndAHeightBelowTheBound) {
  head_env env;
  start_fake_card();
  machine_conf.head_axis_z_ppt = 10000;
  machine_conf.head_axis_z_pitch = 10;
  machine_conf.head_axis_x_ppt = machine_conf.head_axis_y_ppt = 10000;
  machine_conf.head_axis_x_pitch = machine_conf.head_axis_y_pitch = 20;
  machine_conf.physical_limit = "1000 1000 80";
  machine_conf.safe_z = 10.0;
  machine_conf.fake_autoheight_max = 40;
  manual_clock clock;
  ka_nozzle_list nozzles{std::make_shared<CKaNozzle>("Nozzle1", nullptr)};
  auto head = std::make_shared<test_head>(nozzles);
  head->Conf_Load();
  motion_set_machine_safe(true);
  int signals = 0;
  boost::signals2::scoped_connection c = sig_head_z.connect([&signals](double) { ++signals; });
  for (int i = 0; i < 5; ++i) {
    double height = -1.0;
    ASSERT_EQ(head->auto_height(nullptr, 60.0, height, 0), 0);
    EXPECT_GE(height, 0.0);
    EXPECT_LT(height, 40.0);
  }
  // The drawn height's move, the return to zero_z and the end of each probe.
  EXPECT_EQ(signals, 5 * 3);
  EXPECT_TRUE(clock.sleeps().empty());
  motion_set_machine_safe(false);
}
