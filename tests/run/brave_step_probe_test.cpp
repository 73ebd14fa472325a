// The home probe of the run once the engine timer's clock has passed the period: when it is
// due, what it waits for, the order of its moves, and a failure that leaves the clock.
#include "run/brave_step_probe.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "engine/bnw_timer.h"
#include "head/ka_head.h"
#include "input_fixture.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace input_test;

namespace {

// Checks when the home probe runs and what it leaves behind, setting the engine's clock by hand in
// nanoseconds so that no test waits for a period to pass. The result is read from the probe's log
// lines, from the X and Y signals of the head and from the clock, which a completed probe returns
// to 0 and a deferred or failed one leaves alone. The loaded settings are global, so a guard
// object sets them for one test and switches the probe off afterwards.
constexpr int64_t kSecondNs = 1'000'000'000;

// The probe's own lines, in order.
std::vector<std::string> probe_lines(const log_capture& log) {
  // Each line must end in " - " and the full text, so whatever stands before the message does not
  // matter.
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    for (const char* line : {"Probe ?", "Start probing home ...", "Probing home ...", "Done probing home."})
      if (m.ends_with(std::string(" - ") + line)) out.push_back(line);
  return out;
}

// The X and Y the head reported, in order.
class head_positions {
 public:
  // Reports are recorded from construction on, so the object has to exist before the probe is
  // called.
  head_positions() {
    x_ = sig_head_x.connect([this](double v) { note("x", v); });
    y_ = sig_head_y.connect([this](double v) { note("y", v); });
  }
  // Hands out a copy made under the lock, so the caller can walk it while further reports come in.
  std::vector<std::pair<std::string, double>> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void note(const char* axis, double v) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.emplace_back(axis, v);
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, double>> seen_;
  // Declared last and therefore destroyed first: the slots are disconnected before the list and
  // mutex they use are gone.
  boost::signals2::scoped_connection x_, y_;
};

struct probe_settings {
  // Loading the settings clears the clock, so a test must set auto_probe_clock after creating this
  // object, not before.
  probe_settings(bool enabled, int32_t period) {
    machine_conf.automatic_use_auto_probe = enabled;
    machine_conf.automatic_probe_effective_time = period;
    auto_probe_init();
  }
  ~probe_settings() {
    auto_probe_enabled = false;
    auto_probe_clock = 0;
  }
};

}  // namespace

TEST(auto_probe_init, LoadsTheSwitchAndThePeriodAndClearsTheClock) {
  head_test::head_env env;
  // Starts from a nonzero clock, so the 0 read below can only come from the load.
  auto_probe_clock = 5 * kSecondNs;
  probe_settings settings(true, 42);
  EXPECT_TRUE(auto_probe_enabled.load());
  EXPECT_EQ(auto_probe_effective_time.load(), 42);
  EXPECT_EQ(auto_probe_clock.load(), 0);
}

TEST(brave_home_probe_if_due, NothingWhileDisabledOrNotPastThePeriod) {
  input_machine machine;
  struct due_case {
    const char* what;
    bool enabled;
    int64_t clock;
  };
  // The clock must be strictly past the period: 900 s against 900 is not due yet. When disabled,
  // even 1,000,000 s starts nothing.
  for (const auto& c : {due_case{"disabled", false, 1'000'000 * kSecondNs}, due_case{"at the period", true, 900 * kSecondNs},
                        due_case{"below the period", true, 899 * kSecondNs}}) {
    SCOPED_TRACE(c.what);
    probe_settings settings(c.enabled, 900);
    auto_probe_clock = c.clock;
    log_capture log;
    brave_home_probe_if_due();
    EXPECT_TRUE(probe_lines(log).empty());
    EXPECT_EQ(auto_probe_clock.load(), c.clock);
  }
}

TEST(brave_home_probe_if_due, PastThePeriodTheHeadGoesOverTheDockThenHomesAndTheClockRestarts) {
  input_machine machine;
  machine_conf.dock_position = "120 80 0";
  probe_settings settings(true, 900);
  auto_probe_clock = 901 * kSecondNs;
  head_positions positions;
  log_capture log;
  brave_home_probe_if_due();
  EXPECT_EQ(probe_lines(log),
            (std::vector<std::string>{"Probe ?", "Start probing home ...", "Probing home ...", "Done probing home."}));
  EXPECT_EQ(auto_probe_clock.load(), 0);
  // The camera's move reports the dock point, the homing reports later.
  const auto seen = positions.seen();
  size_t at_dock = seen.size();
  // Looks for an x of 120 directly followed by a y of 80. The bound is written as i + 1 < size
  // because size - 1 would wrap around on an empty list.
  for (size_t i = 0; i + 1 < seen.size(); ++i)
    if (seen[i] == std::make_pair(std::string("x"), 120.0) && seen[i + 1] == std::make_pair(std::string("y"), 80.0)) {
      at_dock = i;
      break;
    }
  ASSERT_LT(at_dock, seen.size()) << testing::PrintToString(seen);
  // The dock pair fills at_dock and at_dock + 1, so a larger size means at least one report came
  // after it.
  EXPECT_GT(seen.size(), at_dock + 2) << "no homing reported after the dock";
  // Not due any more.
  log.clear();
  brave_home_probe_if_due();
  EXPECT_TRUE(probe_lines(log).empty());
}

TEST(brave_home_probe_if_due, AChipOnANozzleDefersTheProbeAndKeepsTheClock) {
  input_machine machine;
  probe_settings settings(true, 900);
  auto_probe_clock = 901 * kSecondNs;
  // With a chip on the nozzle the probe is asked for but not started. As the clock stays at 901 s,
  // it remains due for a later call.
  load(nozzle(1), -1);
  head_positions positions;
  log_capture log;
  brave_home_probe_if_due();
  EXPECT_EQ(probe_lines(log), std::vector<std::string>{"Probe ?"});
  EXPECT_EQ(auto_probe_clock.load(), 901 * kSecondNs);
  EXPECT_TRUE(positions.seen().empty());
}

TEST(brave_home_probe, WithoutAHeadTheMissingPartEndsItAndTheClockStays) {
  input_machine machine;
  probe_settings settings(true, 900);
  auto_probe_clock = 901 * kSecondNs;
  const auto head = ka_head();
  // The head is taken out only for the one call and put back before the expectations, so the
  // machine is whole again when it is torn down.
  ka_head_set(nullptr);
  const raised end = catch_botex(brave_home_probe_if_due);
  ka_head_set(head);
  EXPECT_TRUE(end.thrown);
  EXPECT_EQ(end.code, BE_GENERIC);
  EXPECT_EQ(json_compact(end.payload), json_compact(botex_missing_part_json("ka_head")));
  EXPECT_EQ(auto_probe_clock.load(), 901 * kSecondNs);
}

TEST(brave_home_probe, AServoAlarmOnTheCardPassesTheHeadsErrorAndTheClockStays) {
  machine_setup setup;
  setup.card = machine_test::card::sim;
  input_machine machine(setup);
  // The card with the motion layer's wiring: air on input 0, door on input 1, servo alarms by flag.
  machine_conf.air_sensor_i = 0;
  machine_conf.door_sensor_i = 1;
  head_test::start_guarded_card(static_cast<int>(ka_nozzles().size()));
  // The alarm is set just before the probe and cleared right after the catch, so it does not last
  // into the teardown.
  head_test::card_flag("servo_alarm.1", true);
  probe_settings settings(true, 900);
  auto_probe_clock = 901 * kSecondNs;
  log_capture log;
  const raised end = catch_botex(brave_home_probe_if_due);
  head_test::card_flag("servo_alarm.1", false);
  EXPECT_TRUE(end.thrown);
  EXPECT_EQ(end.code, BE_GENERIC);
  // The move over the dock refuses already.
  EXPECT_EQ(end.info, "Servo is not ready.");
  EXPECT_FALSE(log.contains("Done probing home."));
  EXPECT_EQ(auto_probe_clock.load(), 901 * kSecondNs);
}
