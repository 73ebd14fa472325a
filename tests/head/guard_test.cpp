// The head's readiness guards and the services its sequences share: the guard sequence and its
// texts, the three guards, the throwing checks, the homing count, the bounded wait and the sleep.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "core/botex.h"
#include "guarded_head.h"
#include "head/ka_head_clock.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace head_test;
using namespace std::chrono_literals;

namespace {

constexpr int kError = 4;

// One way to make the head unready: `make` brings the condition about on the running card, and the
// two texts are what a translated and an untranslated guard raise for it.
struct condition_case {
  const char* what;
  std::function<void(guarded_head&)> make;
  const char* english;
  const char* german;
};

// Lowers the nozzle at zero-based index n and waits until its sensor stops reading home. Without
// the wait, a guard called next could still find the cylinder up and pass.
void down(guarded_head&, ka_nozzle_list& list, int n) {
  list[n]->cylinder_down(true, false);
  ASSERT_TRUE(eventually([&] { return !list[n]->cylinder_sensor(); }));
}

}  // namespace

class guards : public guarded_head {};

// Every case starts the card anew, brings about its condition and then tries a sideways move and
// two jogs. Each attempt must raise the text of the first failing guard, free the head's lock and
// command no X, Y or Z move.
TEST_F(guards, the_sequence_names_the_first_failure_and_moves_nothing) {
  const condition_case cases[] = {
      {"servo alarm", [](guarded_head&) { card_flag("servo_alarm.1", true); }, "Servo is not ready.",
       "Servo ist nicht bereit."},
      {"door open",
       [](guarded_head&) {
         card_flag("door_open", true);
         // The door reading follows the flag with a delay, so the case waits until the check sees
         // the door open.
         ASSERT_TRUE(eventually([] { return !machine_door_ensured(); }));
       },
       "Security door is not ready.", "Schutztür ist nicht bereit."},
      {"air lost", [](guarded_head&) { card_flag("air_lost", true); }, "Air pressure is not ready.",
       "Luftdruck ist nicht bereit."},
      {"z too deep", [](guarded_head& f) { f.place_axis_z(10.001); }, "Z axis is not in proper position.",
       "Z-Achse ist nicht in Position."},
      {"cylinder down", [this](guarded_head& f) { down(f, nozzles, 2); }, "Nozzle is not in proper position.",
       "Düse ist nicht in Position."},
      {"servo alarm and door open",
       [](guarded_head&) {
         // Both conditions hold at once and the servo's text is expected, which fixes that the
         // servo is checked before the door.
         card_flag("door_open", true);
         card_flag("servo_alarm.0", true);
         ASSERT_TRUE(eventually([] { return !machine_door_ensured(); }));
       },
       "Servo is not ready.", "Servo ist nicht bereit."},
  };
  german_catalogue german;
  const auto point = std::make_shared<ka_point_t>(100.0, 50.0, 0.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new start keeps the previous case's condition from being reported in place of this one.
    start_guarded_card(4);
    ASSERT_TRUE(eventually([&] { return head->nozzle_ready(); }));
    c.make(*this);
    // Cleared after the condition is made, so that the calls which made it are not taken for moves
    // of the attempts below.
    journal_clear();
    // The sideways move translates every text; the jog only the servo's.
    EXPECT_TRUE(expect_botex(BE_GENERIC, c.german,
                             [&] { head->NozzleTo(point, 0, ka_point_t(), 0.0, triplet_t{1, 1, 1}, 1); }));
    // The move ended by throwing, and the lock must be released on that path too, or later moves
    // would find it held.
    EXPECT_TRUE(head->lock_free());
    // Wrapping the text in std::string compares characters, not pointers. With the door open, for
    // example, NozzleTo() raises "Schutztür ist nicht bereit." but do_x() raises "Security door is
    // not ready."; a servo alarm gives the German text in both.
    EXPECT_TRUE(expect_botex(BE_GENERIC, c.german == std::string("Servo ist nicht bereit.") ? c.german : c.english,
                             [&] { head->do_x(2.0); }));
    EXPECT_TRUE(head->lock_free());
    EXPECT_TRUE(expect_botex(BE_GENERIC, c.german == std::string("Servo ist nicht bereit.") ? c.german : c.english,
                             [&] { head->do_y(-1.5); }));
    EXPECT_TRUE(head->lock_free());
    EXPECT_TRUE(xyz_moves().empty()) << testing::PrintToString(journal_calls());
    // The nozzle's turn comes before the guards and is still commanded.
    EXPECT_TRUE(eventually([] { return journal_has("cmmSxMoveToStart(4,"); }));
  }
}

TEST_F(guards, each_guard_alone) {
  // Z exactly at the safe height is safe; 0.001 mm deeper is not. X, Y, Z are read in order.
  place_axis_z(10.0);
  // Leaves only the position reads of the next call in the journal, so their number and order can
  // be compared exactly.
  journal_clear();
  EXPECT_TRUE(head->z_in_safe_zone());
  EXPECT_EQ(calls_of("cmmStGetPosition"),
            (std::vector<std::string>{"cmmStGetPosition(0,0,ptr)", "cmmStGetPosition(1,0,ptr)",
                                      "cmmStGetPosition(2,0,ptr)"}));
  place_axis_z(10.001);
  {
    // Each capture lives in its own block, so its counts cover just the guard call made there.
    log_capture log;
    EXPECT_FALSE(head->z_in_safe_zone());
    EXPECT_EQ(count_at(log, kError, "current z: 10.001 safe: 10"), 1);
    EXPECT_EQ(count_at(log, kError, "ACTION GUARD: Z axis is not in safe zone."), 1);
  }

  // Cylinders: the first one not home is named by its number.
  EXPECT_TRUE(head->nozzle_ready());
  // Indexes 1 and 3 are the nozzles reported as 2 and 4. Both are down, yet only 2 is logged,
  // because the guard stops at the first one not home.
  nozzles[1]->cylinder_down(true, false);
  nozzles[3]->cylinder_down(true, false);
  ASSERT_TRUE(eventually([&] { return !nozzles[3]->cylinder_sensor() && !nozzles[1]->cylinder_sensor(); }));
  {
    log_capture log;
    EXPECT_FALSE(head->nozzle_ready());
    EXPECT_EQ(count_at(log, kError, "ACTION GUARD: Nozzle cylinder is not in position: 2"), 1);
    EXPECT_EQ(count_at(log, kError, "ACTION GUARD: Nozzle cylinder is not in position: 4"), 0);
  }
  // With no nozzles there is no cylinder that could be out of position, so the guard passes.
  ka_nozzle_list none;
  EXPECT_TRUE(test_head(none).nozzle_ready());

  // Servo: an alarm on axis 1 is logged with its status word.
  {
    log_capture log;
    card_flag("servo_alarm.1", true);
    EXPECT_FALSE(head->servo_ready());
    EXPECT_EQ(count_at(log, kError, "Servo 1: 0b10"), 1);
    card_flag("servo_alarm.1", false);
    // The guard reads the alarm afresh: once the flag is cleared it passes again without any
    // reset.
    EXPECT_TRUE(head->servo_ready());
  }
  // A failing axis count reads as ready, even with an alarm on.
  card_flag("servo_alarm.0", true);
  card_control_text(R"({"op":"fault","entry":"cmmAdvGetNumAvailAxes","code":-10})");
  EXPECT_TRUE(head->servo_ready());
  EXPECT_TRUE(ka_ensure_servo());
  // A card with no axes has no servo to look at, so this also reads as ready.
  ASSERT_TRUE(card_start(R"({"axes":0})"));
  EXPECT_TRUE(head->servo_ready());
}

// The ka_ensure_ checks return true when all is well and raise BE_GENERIC otherwise. All three
// conditions are on together here, yet each check names only its own.
TEST_F(guards, throwing_checks_and_switched_off_checks) {
  EXPECT_TRUE(ka_ensure_servo());
  EXPECT_TRUE(ka_ensure_air());
  EXPECT_TRUE(ka_ensure_door());
  card_flag("servo_alarm.2", true);
  card_flag("air_lost", true);
  card_flag("door_open", true);
  ASSERT_TRUE(eventually([] { return !machine_door_ensured(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Servo is not ready.", [] { ka_ensure_servo(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Air pressure is not ready.", [] { ka_ensure_air(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Security door is not ready.", [] { ka_ensure_door(); }));
  // Checks switched off pass whatever the inputs read.
  machine_conf.machine_air_ensure = false;
  machine_conf.machine_door_ensure = false;
  EXPECT_TRUE(ka_ensure_air());
  EXPECT_TRUE(ka_ensure_door());
  // The servo alarm has to go before the whole sequence can pass. Air and door still read bad, and
  // only their switched-off checks let them through.
  card_flag("servo_alarm.2", false);
  EXPECT_NO_THROW(head->readiness_guards(test_head::guard_texts::all_translated));
}

TEST_F(guards, the_fake_card_still_reads_its_inputs) {
  start_fake_card();
  EXPECT_TRUE(head->servo_ready());
  EXPECT_TRUE(head->z_in_safe_zone());
  // Its inputs read as set: air, door and cylinders in order.
  EXPECT_TRUE(machine_air_ensured());
  EXPECT_TRUE(head->nozzle_ready());
  EXPECT_NO_THROW(head->readiness_guards(test_head::guard_texts::all_translated));
}

// The count covers the half-open range of axes that are not busy homing. An empty range gives 0
// without a card call, three idle axes give 3, and starting a homing on axis 1 brings it down to
// 2.
TEST_F(guards, homing_done_count) {
  const int axes[] = {0, 1, 2};
  EXPECT_EQ(ka_homing_done_count(axes, axes), 0);
  EXPECT_TRUE(journal_calls().empty());
  EXPECT_EQ(ka_homing_done_count(axes, axes + 3), 3);
  ASSERT_EQ(_cmmHomeMoveStart(1, 0), 0);
  EXPECT_EQ(ka_homing_done_count(axes, axes + 3), 2);
  // Only the query of axis 2, the last in the range, fails. The count must then raise the card's
  // error text and code, not return a partial number.
  card_control_text(R"({"op":"fault","entry":"cmmHomeIsBusy","code":-10,"text":"boom","axis":2})");
  journal_clear();
  const raised r = catch_botex([&] { ka_homing_done_count(axes, axes + 3); });
  EXPECT_EQ(r.code, BE_COMIZOA);
  EXPECT_EQ(r.info, "boom [-10];");
  const auto calls = journal_calls();
  // Guards the index below: entry 3 follows the busy queries of axes 0, 1 and 2.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[3], "cmmErrShowLast(null)");
}

// ---- the bounded wait and the sleep -----------------------------------------------------------

class waits : public guarded_head {
 protected:
  void SetUp() override {
    guarded_head::SetUp();
    // Each recorded sleep moves the manual clock on, so a wait reaches its time-out without real
    // time passing.
    clock.advance_on_sleep(true);
  }
};

TEST_F(waits, rounds_pauses_and_time_out) {
  // One wait and what it must cost: `rounds` counts evaluations of the conditions, `pauses` the
  // sleeps of 10 ms between or after them.
  struct row {
    const char* what;
    int timeout_ms;
    int holds_from_round;  // 0: never
    int rounds;
    int pauses;
    bool failed;
  };
  // The time is checked after each pause. With 35 ms, rounds run at 0, 10, 20 and 30 and the
  // fourth pause ends at 40, past the limit. With 30 ms the third pause ends exactly on the limit,
  // which already counts as over. With 0 ms there is still one round and one pause.
  const row rows[] = {
      {"never, 35 ms", 35, 0, 4, 4, true},  {"never, 30 ms", 30, 0, 3, 3, true},
      {"never, 0 ms", 0, 0, 1, 1, true},    {"from the third round", 100, 3, 3, 2, false},
      {"at once", 100, 1, 1, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    clock.clear_sleeps();
    int first = 0, second = 0;
    // The increment stands first so that the rounds are counted even in the rows where the
    // condition never holds.
    ka_conditions conditions{[&] { return ++first >= r.holds_from_round && r.holds_from_round > 0; },
                             [&] {
                               ++second;
                               return true;
                             }};
    log_capture log;
    // A time-out neither throws nor returns a verdict; the logged error is the only sign of it.
    f_wait_for_bool(conditions, r.timeout_ms, true);
    // Every condition in every round, also after the first mismatch.
    EXPECT_EQ(first, r.rounds);
    EXPECT_EQ(second, r.rounds);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::microseconds>(r.pauses, 10ms));
    EXPECT_EQ(count_at(log, kError, "f_wait_for_bool() failed."), r.failed ? 1 : 0);
  }
  // Waiting for false.
  int calls = 0;
  // The first call gives 1 < 2, true, and the second 2 < 2, false, so waiting for false ends in
  // round two.
  ka_conditions falling{[&] { return ++calls < 2; }};
  clock.clear_sleeps();
  f_wait_for_bool(falling, 100, false);
  EXPECT_EQ(calls, 2);
}

TEST_F(waits, empty_throwing_and_fake) {
  ka_conditions empty;
  log_capture log;
  // An empty list counts as fulfilled: no pause and no error.
  f_wait_for_bool(empty, 100, true);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(count_at(log, kError, "f_wait_for_bool() failed."), 0);

  int later = 0;
  // The exception leaves the wait at once, so the condition behind it is not evaluated even in
  // that round.
  ka_conditions throwing{[]() -> bool { throw std::runtime_error("sensor gone"); }, [&] { return ++later > 0; }};
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { f_wait_for_bool(throwing, 100, true); }), "sensor gone");
  EXPECT_EQ(later, 0);

  start_fake_card();
  int evaluated = 0;
  ka_conditions never{[&] { return ++evaluated < 0; }};
  // On the simulated card the wait returns before looking at any condition, and the sleep below is
  // skipped as well, even at 5 seconds.
  f_wait_for_bool(never, 100, true);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(clock.sleeps().empty());
  int64_t long_sleep = 5'000'000;
  ka_sleep_us(long_sleep);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(waits, sleep_counts) {
  // Zero and negative times return without a sleep, while 1500 microseconds are passed on without
  // rounding to milliseconds.
  for (int64_t us : {0LL, -5LL}) ka_sleep_us(us);
  EXPECT_TRUE(clock.sleeps().empty());
  ka_sleep_us(1500);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::microseconds>{1500us});
}

TEST_F(waits, sleep_and_wait_are_interruption_points) {
  // The manual clock would let the 60 seconds pass at once and leave nothing to interrupt.
  head_clock_reset();  // the real sleeps
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    std::atomic<bool> started{false}, interrupted{false};
    boost::thread t([&] {
      started = true;
      try {
        if (which == 0) {
          ka_sleep_us(60'000'000);
        } else {
          ka_conditions never{[] { return false; }};
          f_wait_for_bool(never, 60'000, true);
        }
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
      }
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The flag is set just before the sleep or wait begins, so the interrupt may come early. Boost
    // keeps it pending until the thread reaches its next interruption point, so it is not lost.
    t.interrupt();
    t.join();
    EXPECT_TRUE(interrupted);
  }
}
