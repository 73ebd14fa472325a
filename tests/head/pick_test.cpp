// Picking and placing: the entry points with their guards and hooks, the timed sequences as the
// card and the log see them, failed picks, stuck cylinders, the wait budget and the nozzles' Z
// correction.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/botex.h"
#include "guarded_head.h"
#include "head/ka_head_clock.h"
#include "media/ka_socket.h"
#include "media/media_fixture.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace head_test;
using namespace std::chrono_literals;

namespace {

// Runs the head's picks and places on a guarded card and judges them by their traces: the card
// journal, reduced by steps() to named outputs and Z moves, the sleeps recorded by the test's
// clock, and the log. A sequence lowers the cylinders, then Z, switches the air, and raises the
// cylinders before Z. The entry points report failed nozzles in a result list; Pick and Place
// choose hook and height by the slot and return the number of failures, or -1 when a guard
// refuses. Subclasses of nozzle and head imitate a jammed cylinder or record the hooks.
constexpr int kDebug = 1;
constexpr int kWarning = 3;

// n counts from 0 and the keys from 1: channel(0, "suck_o") reads nozzle1_suck_o.
int channel(int n, const char* key) { return conf_value_json(fmt::format("nozzle{}_{}", n + 1, key)).asInt(); }

// The journal as named steps: the outputs of the nozzles, the Z speed and the Z moves.
std::vector<std::string> steps() {
  std::vector<std::string> out;
  for (const auto& call : journal_calls()) {
    // The prefix has 14 characters and the closing bracket goes too, hence size less 15:
    // cmmSxMoveTo(2,5000.0,0) becomes "z 5000.0,0".
    if (call.rfind("cmmSxMoveTo(2,", 0) == 0) {
      out.push_back("z " + call.substr(14, call.size() - 15));
      continue;
    }
    if (call.rfind("cmmCfgSetSpeedPattern(2,", 0) == 0) {
      out.push_back("speed");
      continue;
    }
    // Output calls that match none of the nozzles' channels are dropped, so an empty result does
    // not prove an empty journal.
    for (int n = 0; n < 4; ++n)
      for (const auto& [key, name] : {std::pair{"suck_o", "suck"}, {"puff_o", "puff"}, {"cylinder_o", "cylinder"}})
        for (int v : {0, 1})
          if (call == fmt::format("cmmDoPutOne({},{})", channel(n, key), v))
            out.push_back(fmt::format("{}{} {}", name, n, v));
  }
  return out;
}

// The card's speed arguments (speed, acceleration, deceleration) of the Z speed settings.
std::vector<std::vector<double>> z_speeds() {
  std::vector<std::vector<double>> out;
  // Argument 0 is the axis, and 2 is Z; argument 1 is skipped.
  for (const auto& r : card_journal("cmmCfgSetSpeedPattern"))
    if (r["args"][0].asInt() == 2) out.push_back({r["args"][2].asDouble(), r["args"][3].asDouble(), r["args"][4].asDouble()});
  return out;
}

// A nozzle whose cylinder never leaves its up position.
class stuck_nozzle : public CKaNozzle {
 public:
  using CKaNozzle::CKaNozzle;
  // Only the sensor is overridden; the outputs are still written, so a lowering seems to have no
  // effect while a raise seems to succeed.
  bool cylinder_sensor() override { return true; }
};

// A head that records which sequence its hooks reached, and with what.
class recording_head : public test_head {
 public:
  using test_head::test_head;
  // The hooks touch neither the card nor the result, so what the result holds afterwards comes
  // from the code around them.
  void real_pick_from_slot(double z, const std::vector<int>&, std::vector<int>&, int w) override { note("pick slot", z, w); }
  void real_pick_from_socket(double z, const std::vector<int>&, std::vector<int>&, int w) override {
    note("pick socket", z, w);
  }
  void real_place_to_slot(double z, const std::vector<int>&, std::vector<int>&, int w) override { note("place slot", z, w); }
  void real_place_to_socket(double z, const std::vector<int>&, std::vector<int>&, int w) override {
    note("place socket", z, w);
  }
  std::vector<std::string> calls;

 private:
  void note(const char* what, double z, int w) { calls.push_back(fmt::format("{} {} {}", what, z, w)); }
};

}  // namespace

// Tests start with ready nozzles, an empty journal and a clock that moves when the code sleeps,
// and leave the options at their defaults.
class picking : public guarded_head {
 public:
  void SetUp() override {
    guarded_head::SetUp();
    // Cylinders arrive at once; the bounded waits run on the test's clock.
    start_guarded_card(4, 0);
    clock.advance_on_sleep(true);
    ASSERT_TRUE(eventually([&] { return head->nozzle_ready(); }));
    // Cleared last, so that the calls of the start and of the readiness check do not count as
    // steps.
    journal_clear();
  }

  // The options are kept in memory beyond the test's work folder: back to their defaults.
  void TearDown() override {
    options_reset_nozzle_z_offsets();
    options_reset_motion_pp_pick_descend_cfg_z_at_slot();
    options_reset_motion_pp_pick_stable_time_at_slot();
    options_reset_motion_pp_place_stable_time_at_slot();
    options_reset_motion_pp_place_stable_time_at_socket();
    options_reset_motion_pp_place_puff_time_at_slot();
    options_reset_motion_pp_place_puff_time_at_socket();
    options_reset_motion_pp_pick_gap_at_slot();
    options_reset_motion_pp_place_gap_at_slot();
    // Shared state as well; two of the tests leave it at 1.
    machine_conf.automatic_pick_place_mode = 0;
    guarded_head::TearDown();
  }

  // Keeps the order and drops sleeps up to and including the floor: with 10ms, short polls go and
  // a 30 ms stable time stays.
  std::vector<std::chrono::microseconds> sleeps_over(std::chrono::microseconds floor) const {
    std::vector<std::chrono::microseconds> out;
    for (auto d : clock.sleeps())
      if (d > floor) out.push_back(d);
    return out;
  }
};

TEST_F(picking, a_pick_runs_its_steps_in_order) {
  options_set_motion_pp_pick_descend_cfg_z_at_slot(triplet_t{0.5, 0.25, 0.5});
  options_set_motion_pp_pick_stable_time_at_slot(30);
  chip_under(1);
  chip_under(2);
  log_capture log;
  // The stale 7 shows that the call clears the list it is given.
  std::vector<int> result{7};
  head->PickFromSlot(5.0, {0, 1}, result);
  EXPECT_TRUE(result.empty());
  // Heights 5.0 and 10.0 become 5000 and 10000 pulses. Puff goes off before suction comes on,
  // nozzle by nozzle.
  EXPECT_EQ(steps(), (std::vector<std::string>{"cylinder0 1", "cylinder1 1", "speed", "z 5000.0,0", "puff0 0",
                                                 "suck0 1", "puff1 0", "suck1 1", "cylinder0 0", "cylinder1 0",
                                                 "speed", "z 10000.0,0"}));
  // Descent at the machine's Z speed times the profile, ascent at the plain speed.
  const auto speeds = z_speeds();
  ASSERT_EQ(speeds.size(), 2u);
  EXPECT_DOUBLE_EQ(speeds[0][0], speeds[1][0] * 0.5);
  EXPECT_DOUBLE_EQ(speeds[0][1], speeds[1][1] * 0.25);
  EXPECT_DOUBLE_EQ(speeds[0][2], speeds[1][2] * 0.5);
  // The idle cylinders' delay, the rest of the wait budget, the stable time.
  EXPECT_EQ(sleeps_over(10ms), (std::vector<std::chrono::microseconds>{500ms, 500ms, 200ms, 30ms}));
  EXPECT_EQ(count_at(log, kDebug, "CKaHead::real_pick_from_slot\\nn: 0\\nn: 1\\nz-> 0 with 5\\nc/z-> 0 with 5\\n"), 1);
  EXPECT_TRUE(log.contains("Entered into:CKaHead::real_pick_from_slot"));
  EXPECT_TRUE(nozzles[0]->is_suck_on());
  EXPECT_TRUE(nozzles[1]->is_sucked());
  EXPECT_EQ(head->get_z(), 10.0);
}

TEST_F(picking, a_place_puffs_shuts_and_empties_the_result) {
  chip_under(1);
  std::vector<int> result;
  head->PickFromSocket(5.0, {0}, result);
  ASSERT_TRUE(result.empty());
  ASSERT_TRUE(nozzles[0]->is_sucked());
  options_set_motion_pp_place_stable_time_at_socket(30);
  options_set_motion_pp_place_puff_time_at_socket(40);
  clock.clear_sleeps();
  journal_clear();
  log_capture log;
  result = {0, 1};
  head->PlaceToSocket(4.0, {0, 1}, result);
  EXPECT_TRUE(result.empty());
  // The whole set puffs before the first nozzle is shut, and shut puts both outputs to 0 before
  // the cylinders rise.
  EXPECT_EQ(steps(), (std::vector<std::string>{"cylinder0 1", "cylinder1 1", "speed", "z 4000.0,0", "puff0 1",
                                                 "suck0 0", "puff1 1", "suck1 0", "puff0 0", "suck0 0", "puff1 0",
                                                 "suck1 0", "cylinder0 0", "cylinder1 0", "speed", "z 10000.0,0"}));
  // Nozzle 2 was idle for a minute: its delay; the wait budget; the puff time; the stable time.
  EXPECT_EQ(sleeps_over(10ms), (std::vector<std::chrono::microseconds>{500ms, 200ms, 40ms, 30ms}));
  EXPECT_EQ(count_at(log, kDebug, "CKaHead::real_place_to_socket sleep: 200"), 1);
  EXPECT_EQ(nozzle_state(1)["released"].asInt(), 1);
  for (int n : {0, 1}) {
    EXPECT_FALSE(nozzles[n]->is_suck_on());
    EXPECT_FALSE(nozzles[n]->is_puff_on());
  }
}

TEST_F(picking, nozzles_that_hold_no_chip_are_listed_and_shut) {
  chip_under(2);
  log_capture log;
  std::vector<int> result;
  head->PickFromSlot(5.0, {2, 1, 0}, result);
  // The list keeps the order of the set, so {2, 1, 0} without the good nozzle gives {2, 0}. It
  // counts from 0 and the log from 1: entry 2 is nozzle 3 in the warning.
  EXPECT_EQ(result, (std::vector<int>{2, 0}));
  EXPECT_EQ(count_at(log, kWarning, "Abnormal air pressure sensor status at nozzle 3"), 1);
  EXPECT_EQ(count_at(log, kWarning, "Abnormal air pressure sensor status at nozzle 1"), 1);
  // Without a number the text matches a warning for any nozzle; two in all means that the good one
  // raised none.
  EXPECT_EQ(count_at(log, kWarning, "Abnormal air pressure sensor status at nozzle"), 2);
  EXPECT_FALSE(nozzles[0]->is_suck_on());
  EXPECT_FALSE(nozzles[2]->is_suck_on());
  EXPECT_TRUE(nozzles[1]->is_suck_on());
  EXPECT_TRUE(nozzles[1]->is_sucked());
}

TEST_F(picking, the_automatic_mode_hands_back_no_failures) {
  std::vector<int> result;
  // No chip anywhere: the real sequence lists both nozzles.
  head->PickFromSlot(5.0, {0, 1}, result);
  EXPECT_EQ(result, (std::vector<int>{0, 1}));
  auto cell = std::make_shared<CSlot>(nullptr, "Cell");
  cell->set<2>(4.0);
  EXPECT_EQ(head->Pick(cell, {0, 1}, result, 0), 2);
  machine_conf.automatic_pick_place_mode = 1;
  head->PickFromSlot(5.0, {0, 1}, result);
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(head->Pick(cell, {0, 1}, result, 0), 0);
  EXPECT_TRUE(result.empty());
  // The sequence still ran: the empty nozzles were shut.
  EXPECT_FALSE(nozzles[0]->is_suck_on());
}

TEST_F(picking, pick_and_place_choose_the_hook_and_gap_by_the_slot) {
  auto recorder = std::make_shared<recording_head>(nozzles);
  recorder->Conf_Load();
  options_set_motion_pp_pick_gap_at_slot(1.5);
  options_set_motion_pp_place_gap_at_slot(-0.5);
  auto device = media_test::test_kio::make("Dev");
  auto socket = std::make_shared<CSocket>(device, "A1");
  socket->set<2>(3.0);
  auto cell = std::make_shared<CSlot>(device, "Cell");
  cell->set<2>(4.0);
  auto loose = std::make_shared<CSlot>(nullptr, "Loose");
  loose->set<2>(6.0);
  std::vector<int> result;
  for (int mode : {0, 1}) {
    machine_conf.automatic_pick_place_mode = mode;
    // The recorder leaves the result alone, so the 1 shows that the set {0} is listed as failed
    // before the hook runs; the sequence has to clear it. Mode 1 empties the list afterwards and
    // returns 0.
    EXPECT_EQ(recorder->Pick(socket, {0}, result, 1), mode ? 0 : 1);
    recorder->Pick(cell, {0}, result, 0);
    recorder->Pick(loose, {0}, result, 1);
    recorder->Place(socket, {0}, result, 0);
    recorder->Place(cell, {0}, result, 1);
    recorder->Place(loose, {0}, result, 0);
    recorder->PickFromSocket(2.0, {0}, result);
    recorder->PlaceToSlot(2.5, {0}, result);
  }
  // A slot with a device gets the gap: 3.0 + 1.5 = 4.5 and 4.0 + 1.5 = 5.5 for picks, 3.0 - 0.5 =
  // 2.5 and 4.0 - 0.5 = 3.5 for places. The loose slot has no device and keeps 6. Direct calls
  // keep their height too and pass 0 as the last number, while Pick and Place hand theirs on.
  const std::vector<std::string> once = {"pick socket 4.5 1", "pick slot 5.5 0",  "pick slot 6 1",
                                         "place socket 2.5 0", "place slot 3.5 1", "place slot 6 0",
                                         "pick socket 2 0",    "place slot 2.5 0"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(recorder->calls, twice);
}

TEST_F(picking, the_guards_refuse_before_anything_moves) {
  card_flag("door_open", true);
  // The open door must be noticed before the first call, which would otherwise pass the guard.
  ASSERT_TRUE(eventually([] { return !machine_door_ensured(); }));
  journal_clear();
  using entry = void (CKaHead::*)(double, const std::vector<int>&, std::vector<int>&);
  for (entry e : {&CKaHead::PickFromSlot, &CKaHead::PickFromSocket, &CKaHead::PlaceToSocket}) {
    std::vector<int> result{9};
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Security door is not ready.", [&] { ((*head).*e)(5.0, {0, 1}, result); }));
    // The refusal comes before the list is touched, so the stale 9 survives.
    EXPECT_EQ(result, std::vector<int>{9});
  }
  EXPECT_TRUE(steps().empty());
  auto cell = std::make_shared<CSlot>(nullptr, "Cell");
  for (bool pick : {true, false}) {
    std::vector<int> result{9};
    // Pick and Place turn the refusal into -1 and list the whole set as failed, so a guard raises
    // no exception to their caller.
    EXPECT_EQ(pick ? head->Pick(cell, {0, 1}, result, 0) : head->Place(cell, {0, 1}, result, 0), -1);
    EXPECT_EQ(result, (std::vector<int>{0, 1}));
  }
  EXPECT_TRUE(steps().empty());
  // A place into a medium slot runs no guards.
  std::vector<int> result{9};
  head->PlaceToSlot(5.0, {0, 1}, result);
  EXPECT_TRUE(result.empty());
  EXPECT_FALSE(steps().empty());
  EXPECT_TRUE(head->lock_free());
}

TEST_F(picking, a_stuck_cylinder_fails_only_after_the_sequence_is_back_up) {
  // Replaced before make_head, so that the new head is built with the stuck nozzle.
  nozzles[1] = std::make_shared<stuck_nozzle>("Nozzle2", std::make_shared<CRotateAxis>(5, 3600));
  make_head();
  struct stuck_case {
    const char* what;
    std::function<void(std::vector<int>&)> run;
    const char* text;
  };
  const stuck_case cases[] = {
      {"pick from slot", [&](std::vector<int>& r) { head->PickFromSlot(5.0, {0, 1}, r); },
       "Abnormal sensor error at nozzle 2 "},
      {"pick from socket", [&](std::vector<int>& r) { head->PickFromSocket(5.0, {0, 1}, r); },
       "Abnormal sensor error at nozzle 2"},
      {"place to slot", [&](std::vector<int>& r) { head->PlaceToSlot(5.0, {0, 1}, r); },
       "Abnormal sensor error at nozzle 2 "},
      {"place to socket", [&](std::vector<int>& r) { head->PlaceToSocket(5.0, {0, 1}, r); },
       "Abnormal sensor error at nozzle 2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    chip_under(2);
    std::vector<int> result;
    EXPECT_TRUE(expect_botex(BE_GENERIC, c.text, [&] { c.run(result); }));
    // The error waits for the ascent: Z is back at 10.0 and the cylinder outputs are off when it
    // is thrown.
    EXPECT_EQ(head->get_z(), 10.0);
    EXPECT_FALSE(nozzles[0]->cylinder_output());
    EXPECT_FALSE(nozzles[1]->cylinder_output());
    // Nozzle 1 found nothing and is shut either way.
    EXPECT_FALSE(nozzles[0]->is_suck_on());
    EXPECT_TRUE(head->lock_free());
    // Ends the suction a pick leaves on, so the next case starts without it.
    nozzles[1]->shut();
  }
}

TEST_F(picking, a_stuck_cylinder_passes_on_the_simulated_card) {
  start_fake_card();
  for (int n = 0; n < 4; ++n)
    nozzles[n] = std::make_shared<stuck_nozzle>("Nozzle" + std::to_string(n + 1), std::make_shared<CRotateAxis>(4 + n, 3600));
  make_head();
  std::vector<int> result;
  EXPECT_FALSE(catch_botex([&] { head->PickFromSlot(5.0, {0, 1}, result); }).thrown);
  EXPECT_FALSE(catch_botex([&] { head->PlaceToSlot(5.0, {0, 1}, result); }).thrown);
  // Checked after the place, which empties the list; the pick's own list depends on drawn vacuum.
  EXPECT_TRUE(result.empty());
}

TEST_F(picking, the_wait_budget_counts_the_descent) {
  options_set_motion_pp_pick_stable_time_at_slot(30);
  options_set_motion_pp_place_stable_time_at_slot(30);
  options_set_motion_pp_place_puff_time_at_slot(40);
  auto cell = std::make_shared<CSlot>(nullptr, "Cell");
  cell->set<2>(4.0);
  struct budget_case {
    std::chrono::milliseconds descent;
    std::vector<std::chrono::microseconds> pick_sleeps;
    std::vector<std::chrono::microseconds> place_sleeps;
    int sleep_records;
  };
  // The 200 ms budget less the descent: 150 ms leaves 50, while 200 and 250 leave no wait at all.
  // Stable and puff times are added in full. sleep_records covers one pick and one place together:
  // at 50 ms both wait, yet one record appears.
  const budget_case cases[] = {
      {150ms, {50ms, 30ms}, {50ms, 40ms, 30ms}, 1},
      {200ms, {30ms}, {40ms, 30ms}, 0},
      {250ms, {30ms}, {40ms, 30ms}, 0},
  };
  // Move the nozzles once, so that no idle delay shows.
  std::vector<int> result;
  head->PlaceToSlot(5.0, {0}, result);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descent.count());
    // Each move of Z takes the descent's time.
    boost::signals2::scoped_connection slow = sig_head_z.connect([&](double) { clock.advance(c.descent); });
    // The connection lasts for this round; kept alive, the descents would add up to 350 ms in the
    // second.
    log_capture log;
    clock.clear_sleeps();
    EXPECT_EQ(head->Pick(cell, {0}, result, 1), 1);
    EXPECT_EQ(sleeps_over(10ms), c.pick_sleeps);
    clock.clear_sleeps();
    EXPECT_EQ(head->Place(cell, {0}, result, 1), 0);
    EXPECT_EQ(sleeps_over(10ms), c.place_sleeps);
    EXPECT_EQ(log.count(" sleep: "), c.sleep_records);
  }
}

TEST_F(picking, the_z_correction_is_the_mean_of_the_set) {
  options_set_nozzle_z_offsets("0.0 0.2 0.0 0.4");
  EXPECT_NEAR(ka_nozzles_z_offset({1, 3}), 0.3, 1e-12);
  // A number listed twice counts twice: (0.2 + 0.2) / 2 = 0.2.
  EXPECT_NEAR(ka_nozzles_z_offset({1, 1}), 0.2, 1e-12);
  EXPECT_EQ(ka_nozzles_z_offset({}), 0.0);
  log_capture log;
  std::vector<int> result;
  head->PickFromSlot(5.0, {1, 3}, result);
  // 5.0 + 0.3 at 1000 pulses per unit is about 5300.
  const double pulses = CLinearAxis(2, 10000, 10).to_pulses(5.0 + ka_nozzles_z_offset({1, 3}));
  EXPECT_TRUE(journal_has(fmt::format("cmmSxMoveTo(2,{:.1f},0)", pulses)));
  EXPECT_EQ(count_at(log, kDebug, "z-> 0 with 5\\nc/z-> 0 with 5.3\\n"), 1);
  // An empty set moves Z only.
  journal_clear();
  head->PickFromSlot(5.0, {}, result);
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(steps(), (std::vector<std::string>{"speed", "z 5000.0,0", "speed", "z 10000.0,0"}));
  // Two values are too few even for nozzle 0, whose own value is present.
  options_set_nozzle_z_offsets("0.0 0.2");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "unexpected position conf", [] { ka_nozzles_z_offset({0}); }));
}

TEST_F(picking, a_nozzle_number_the_head_lacks_is_refused_before_any_output) {
  auto cell = std::make_shared<CSlot>(nullptr, "Cell");
  const std::function<void(std::vector<int>)> entries[] = {
      [&](std::vector<int> s) { std::vector<int> r; head->PickFromSlot(5.0, s, r); },
      [&](std::vector<int> s) { std::vector<int> r; head->PickFromSocket(5.0, s, r); },
      [&](std::vector<int> s) { std::vector<int> r; head->PlaceToSocket(5.0, s, r); },
      [&](std::vector<int> s) { std::vector<int> r; head->Pick(cell, s, r, 0); },
      [&](std::vector<int> s) { std::vector<int> r; head->Place(cell, s, r, 0); },
  };
  // In {0, 4} the first number is valid, so the whole set must be checked before nozzle 0 is
  // driven.
  for (const std::vector<int>& set : {std::vector<int>{0, 4}, std::vector<int>{-1}}) {
    for (const auto& run : entries) {
      journal_clear();
      // Unlike a refused guard, a wrong number leaves Pick and Place as an exception and not as
      // -1.
      EXPECT_TRUE(expect_botex(BE_GENERIC, "abnormal nozzle number.", [&] { run(set); }));
      EXPECT_TRUE(steps().empty());
      // steps() knows the four nozzles' channels alone; this catches a write elsewhere.
      EXPECT_TRUE(calls_of("cmmDoPutOne").empty());
    }
    // No guards before the place into a slot: not a single card call.
    journal_clear();
    std::vector<int> r;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "abnormal nozzle number.", [&] { head->PlaceToSlot(5.0, set, r); }));
    EXPECT_TRUE(journal_calls().empty());
  }
  EXPECT_TRUE(head->lock_free());
}

TEST_F(picking, threads_take_turns_on_the_head) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> errors;
  // Each thread has its own nozzle but shares Z, so other sequences may run between its pick and
  // its place.
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([&, n] {
      for (int i = 0; i < 3; ++i) {
        std::vector<int> result;
        // An exception leaving a thread's function would end the process, so it is kept as text.
        const thrown_any t = catch_any([&] {
          head->PickFromSlot(5.0, {n}, result);
          head->PlaceToSlot(5.0, {n}, result);
        });
        if (t.thrown) {
          std::lock_guard<std::mutex> lock(mutex);
          errors.push_back(t.text);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
  EXPECT_TRUE(head->lock_free());
  EXPECT_EQ(head->get_z(), 10.0);
}
