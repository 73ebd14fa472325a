// The variant head's height probe of both sets on the card stand-in: the preconditions, a
// successful probe as the journal and the pauses show it, the descent's failure exits and the
// other exits that must still retract once, the bounded clamp wait, and the nozzle check.
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "variant_head_fixture.h"

using namespace variant_test;
using namespace std::chrono_literals;

namespace {

constexpr int kDebug = 1;

// Serves both as a filter for steps() and as a whole expected step, so it must match the journal's
// text exactly.
const std::string clamp_sensor = "cmmDiGetOne(1,ptr)";

// The probe's rig: Z at 1 mm, a descent fast enough to reach a surface in a moment.
struct probe_rig : variant_rig {
  // Goes through reset() as the table tests do for each row, so a new rig and a reused one begin
  // from the same state.
  explicit probe_rig(int code) : variant_rig({code, 1, 0}) {
    options_set_motion_auto_height_cfg_axis_z({0.01, 1.0, 1.0});
    reset();
  }
  void reset() {
    // The restart comes first and the clearing last, so nothing that the preparation leaves in the
    // steps or the journal can count as a step of the probe.
    restart_card();
    place_z(1.0);
    set_ticks(kT0);
    clear_steps();
    journal_clear();
  }
  // Card writes, Z moves and stops, clamp sensor reads and pauses, without the descent's polls.
  calls probe_steps() {
    calls out;
    // The descent's poll pause is recorded as "sleep 2000" and dropped, because the number of
    // polls depends on timing. It is not the two-second pause(2000), which the success test
    // expects to find in this list.
    for (auto& c : steps({"cmmDoPutOne(", "cmmSxMoveTo(2,", "cmmSxVMoveStart(", "cmmSxStopEmg(", clamp_sensor}))
      if (c != "sleep 2000") out.push_back(c);
    return out;
  }
  int stops() { return static_cast<int>(head_test::calls_of("cmmSxStopEmg").size()); }
  // The position is in pulses, 1000 to the millimetre: 15000 puts the surface at 15 mm. The
  // doubled braces are fmt's escape for literal ones.
  void surface_at(double pulses) {
    card_control_text(fmt::format(R"({{"op":"surface","nozzle":1,"z":{}}})", pulses));
  }
};

// The first set switches the clamp off and waits 100 ms before it raises Z.
calls retract_110() {
  return join({{"cmmSxStopEmg(2)"}, puff(), {pause(50)}, shut(), {pause(100), put(kClampOut, 0), "speed z",
                                                                   z_to(2, 1), pause(100)}});
}
// The second set raises Z first and switches the clamp off afterwards, so the two lists cannot
// stand in for each other.
calls retract_111() {
  return join({{"cmmSxStopEmg(2)"}, puff(), {pause(50)}, shut(), {pause(200), "speed z", z_to(2, 1),
                                                                   put(kClampOut, 0), pause(100)}});
}

ka_point_p socket() { return std::make_shared<CSocket>(nullptr, "M1"); }
ka_point_p plain_place() { return std::make_shared<ka_point_t>(1, 2, 3); }

// These conditions give a return value of -1 and no exception. The odd -7.0 shows that out_z is
// not written, and the three empty call lists that no output was switched and Z never started.
TEST(variant_probe, NotReadyAtTheStartReturnsMinusOneAndTouchesNothing) {
  probe_rig rig(111);
  struct row {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<row> rows = {
      {"servo alarm", [&] { rig.flag("servo_alarm.0"); }},
      {"door open", [&] { rig.flag("door_open"); }},
      {"air lost", [&] { rig.flag("air_lost"); }},
      {"z deeper than safe_z", [&] { rig.place_z(10.5); }},
      {"clamp out of position", [] { head_test::force_input(kClampIn, "0"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig.reset();
    r.make();
    // Cleared again after the condition is made, so that only the calls of auto_height are judged.
    journal_clear();
    double out_z = -7.0;
    EXPECT_EQ(rig.head->auto_height(socket(), 40.0, out_z, 0), -1);
    EXPECT_EQ(out_z, -7.0);
    EXPECT_TRUE(head_test::calls_of("cmmDoPutOne").empty());
    EXPECT_TRUE(head_test::calls_of("cmmSxMoveTo").empty());
    EXPECT_TRUE(head_test::calls_of("cmmSxVMoveStart").empty());
    EXPECT_TRUE(rig.lock_free());
  }
}

// The clamp step depends on set and target together: set 110 takes it for a slot, set 111 for a
// socket. The four rows cover each pairing.
TEST(variant_probe, FindsTheSurfaceInEachSetsStepOrder) {
  struct row {
    const char* name;
    int code;
    std::function<ka_point_p()> target;
    bool air_flow_meter;
    bool clamp_step;
  };
  const std::vector<row> rows = {
      {"first set, slot", 110, plain_place, false, true},
      {"first set, socket", 110, socket, false, false},
      {"second set, socket", 111, socket, true, true},
      {"second set, slot", 111, plain_place, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    probe_rig rig(r.code);
    machine_conf.use_air_flow_meter = r.air_flow_meter;
    // The nozzle's channels are those of the rig's configuration.
    const calls expected =
        join({{clamp_sensor}, suck(), {pause(2000)}, puff(), {pause(1000)}, shut(), {z_to(10, 1)}, suck(),
              r.clamp_step ? calls{put(kClampOut, 1), pause(500)} : calls{},
              r.air_flow_meter ? calls{pause(100)} : calls{}, {"speed z", "cmmSxVMoveStart(2,1)"},
              r.code == 110 ? retract_110() : retract_111(), {clamp_sensor}});
    rig.surface_at(15000);
    log_capture log;
    double out_z = -1.0;
    ASSERT_EQ(rig.head->auto_height(r.target(), 40.0, out_z, 0), 0);
    // Z starts down from 10 mm and is still moving when the vacuum is noticed, so the reading may
    // lie past the surface at 15 mm but must stay within 1 mm of it.
    EXPECT_GE(out_z, 15.0);
    EXPECT_LT(out_z, 16.0);
    EXPECT_GT(rig.passes(), 0);
    EXPECT_EQ(rig.probe_steps(), expected);
    EXPECT_EQ(head_test::count_at(log, kDebug, "Using z_limit: 40"), 1);
    EXPECT_EQ(head_test::count_at(log, kDebug, "autoheight done."), r.code == 111 ? 1 : 0);
    EXPECT_EQ(rig.stops(), 1);
    // 2000 pulses are the 2 mm at which both retracts end, not the 1 mm where the rig began.
    EXPECT_EQ(rig.z_pulses(), 2000.0);
    EXPECT_FALSE(rig.z_busy());
    EXPECT_TRUE(rig.lock_free());
  }
}

TEST(variant_probe, VacuumAtOnceTakesTheStartingZ) {
  probe_rig rig(110);
  // Reached at the safe height already.
  rig.surface_at(5000);
  double out_z = -1.0;
  ASSERT_EQ(rig.head->auto_height(nullptr, 40.0, out_z, 0), 0);
  // Zero passes means that the vacuum was found before the first poll pause.
  EXPECT_EQ(rig.passes(), 0);
  // Read at once, while Z has only just started: it creeps on at the search speed until the
  // reading, by how much depends on how busy the machine is, and the retract takes it to 2.
  EXPECT_NEAR(out_z, 10.0, 1.0);
  EXPECT_EQ(rig.stops(), 1);
}

// Once the descent has begun, a failure raises an exception instead of returning -1, but only
// after the full retract. The caller's out_z stays as it was.
TEST(variant_probe, DescentFailuresRetractFirst) {
  probe_rig rig(111);
  struct row {
    const char* name;
    double z_limit;
    std::function<void(int)> at_pass;
    const char* text;
  };
  // Every comparison with a NaN is false, so a plain "deeper than the limit" test would let such a
  // descent run on. The second row therefore expects the same refusal as a limit of 10.
  const std::vector<row> rows = {
      {"z limit not deeper than safe_z", 10.0, [](int) {}, "Failed to probe height, z over limit."},
      {"z limit not a number", std::numeric_limits<double>::quiet_NaN(), [](int) {},
       "Failed to probe height, z over limit."},
      {"door opened", 45.0, [&](int p) { if (p == 1) rig.flag("door_open"); },
       "Failed to probe height, door is not secured."},
      {"air lost", 45.0, [&](int p) { if (p == 1) rig.flag("air_lost"); }, "Failed to probe height, air is not good."},
      {"servo alarm", 45.0, [&](int p) { if (p == 1) rig.flag("servo_alarm.0"); },
       "Failed to probe height, servo error."},
      {"more than 60 s", 45.0,
       [&](int p) {
         // Exactly 60 s goes on; one tick more ends it.
         if (p == 1) rig.set_ticks(head_test::step_recorder::kT0 + 600000000);
         // A tick is 100 ns, so 600000000 ticks are 60 s. Pass 2 happens at all only because pass
         // 1, at exactly 60 s, did not end the descent.
         if (p == 2) rig.set_ticks(head_test::step_recorder::kT0 + 600000001);
       },
       "Failed to probe height, timeout error."},
  };
  // Kept outside the loop: each row wraps the rig's own recorder and not the hook of the row
  // before, which refers to variables that are gone by then.
  auto recorder = rig.on_pause;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig.reset();
    rig.on_pause = [&](std::chrono::microseconds d, int pass) {
      recorder(d, pass);
      if (pass) r.at_pass(pass);
    };
    log_capture log;
    double out_z = -7.0;
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.text, [&] { rig.head->auto_height(socket(), r.z_limit, out_z, 0); }));
    EXPECT_EQ(out_z, -7.0);
    EXPECT_EQ(rig.stops(), 1);
    const calls s = rig.probe_steps();
    // Guards the iterator arithmetic below, which would start before the beginning of a shorter
    // list. Only the tail is compared, as the steps before it differ from row to row.
    ASSERT_GE(s.size(), retract_111().size());
    EXPECT_EQ(calls(s.end() - static_cast<long>(retract_111().size()), s.end()), retract_111());
    EXPECT_EQ(rig.z_pulses(), 2000.0);
    EXPECT_FALSE(rig.z_busy());
    for (int o : rig.outputs_on()) EXPECT_TRUE(o != io_of(1).suck && o != io_of(1).puff && o != kClampOut) << o;
    EXPECT_TRUE(rig.lock_free());
    // The numbers are start, now and elapsed: 600001001 - 1000 = 600000001 ticks.
    if (std::string(r.name) == "more than 60 s") EXPECT_EQ(log.count("time out: 1000, 600001001, 600000001"), 1);
  }
}

TEST(variant_probe, OtherExitsAfterTheDescentStartedRetractOnce) {
  probe_rig rig(110);
  // The fault hits one position read only, so the retract that follows works with a card that
  // answers again.
  const std::string fault = R"({"op":"fault","entry":"cmmStGetPosition","axis":2,"times":1,"code":-5})";
  auto recorder = rig.on_pause;
  struct row {
    const char* name;
    bool vacuum;
    std::function<void(std::chrono::microseconds, int)> at_pause;
    bool botex;
  };
  const std::vector<row> rows = {
      // The fault is set during the last pause before Z starts.
      {"position refused in the descent", false,
       [&](std::chrono::microseconds d, int) { if (d == 500ms) card_control_text(fault); }, true},
      {"position refused at the height read", true,
       [&](std::chrono::microseconds d, int) { if (d == 500ms) card_control_text(fault); }, true},
      {"interrupted during a poll pause", false,
       [](std::chrono::microseconds, int pass) { if (pass == 2) throw boost::thread_interrupted(); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig.reset();
    // With the surface above the starting height the vacuum is there at once, and the first
    // position read is the one for the height. Without it, that read belongs to the descent.
    if (r.vacuum) rig.surface_at(5000);
    rig.on_pause = [&](std::chrono::microseconds d, int pass) {
      recorder(d, pass);
      r.at_pause(d, pass);
    };
    double out_z = -7.0;
    bool interrupted = false;
    raised e;
    // boost::thread_interrupted is not a botex and needs its own handler; it must leave
    // auto_height unchanged, yet after the same single stop.
    try {
      e = catch_botex([&] { rig.head->auto_height(nullptr, 40.0, out_z, 0); });
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
    if (r.botex) {
      EXPECT_TRUE(e.thrown);
      EXPECT_EQ(e.code, BE_COMIZOA);
    } else {
      EXPECT_TRUE(interrupted);
    }
    EXPECT_EQ(out_z, -7.0);
    EXPECT_EQ(rig.stops(), 1);
    EXPECT_FALSE(rig.z_busy());
    EXPECT_TRUE(rig.lock_free());
  }
}

// The sensor has to be on when the probe starts, or it would return -1 at once, so it is forced
// off only during the retract.
TEST(variant_probe, AClampThatNeverComesBackEndsTheProbeAfterFiveSeconds) {
  for (int code : {110, 111}) {
    SCOPED_TRACE(code);
    probe_rig rig(code);
    rig.surface_at(5000);
    auto recorder = rig.on_pause;
    rig.on_pause = [&](std::chrono::microseconds d, int pass) {
      recorder(d, pass);
      // The retract's first pause: from here the clamp sensor stays off.
      if (d == 50ms) head_test::force_input(kClampIn, "0");
    };
    // Here the -7.0 does get overwritten, unlike in the descent failures, although the probe ends
    // with an exception.
    double out_z = -7.0;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to probe height, clamp error.",
                             [&] { rig.head->auto_height(nullptr, 40.0, out_z, 0); }));
    // The height was read before the retract (which ends at 2), Z creeping on meanwhile.
    EXPECT_NEAR(out_z, 10.0, 1.0);
    EXPECT_EQ(rig.stops(), 1);
    int polls = 0;
    for (const auto& s : rig.steps({}))
      if (s == pause(50)) ++polls;
    // One pause of 50 ms belongs to the retract's puff, the other 100 are the clamp wait: 100 x 50
    // ms = 5 s.
    EXPECT_EQ(polls, 101);
    EXPECT_TRUE(rig.lock_free());
  }
}

// Nozzle indexes count from 0, so index 1 is already outside a head with one nozzle. The empty
// journal shows that the check comes before any card call.
TEST(variant_probe, ANozzleTheHeadDoesNotHaveIsRefusedFirst) {
  probe_rig rig(111);
  double out_z = -7.0;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "abnormal nozzle number.", [&] { rig.head->auto_height(nullptr, 40.0, out_z, 1); }));
  EXPECT_TRUE(journal_calls().empty());
  EXPECT_TRUE(rig.lock_free());
}

}  // namespace
