// The nozzle's outputs and sensors on the card library stand-in and on the simulated card: air
// and cylinder writes, names that are not a nozzle's, the auto delay, vacuum, the air of empty
// nozzles, opening, and the nozzle's own events.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "core/botex.h"
#include "head/ka_nozzle.h"
#include "head_fixture.h"
#include "options/options.h"
#include "support/log_capture.h"

using namespace head_test;
using namespace std::chrono_literals;
using calls = std::vector<std::string>;

namespace {

// Drives CKaNozzle through its public calls and compares what it reads back with the journal of
// calls that reached the card. The fixture starts a wired card with four nozzles; a test then
// builds its nozzle, clears the journal and acts, so the moment of clearing decides what is
// counted. Physical events come from the card's side through chip_under and force_input, and
// delays show as sleeps recorded by a manual clock. Some tests switch to the simulated card, where
// vacuum is a random draw and a due delay is logged but not slept.
constexpr int kDebug = 1;

// A tq05a on the stand-in: Nozzle1 has suction 0, puff 4, cylinder 16, home sensor 12 and
// vacuum sensor 8. The clock is the test's.
class nozzle_io : public testing::Test {
 protected:
  void SetUp() override { start_wired_card(4); }
  head_env env;
  manual_clock clock;
};

}  // namespace

// ---- outputs ----------------------------------------------------------------------------------

TEST_F(nozzle_io, air_and_cylinder_writes_in_order_and_their_read_backs) {
  CKaNozzle n("Nozzle1", nullptr);
  struct step {
    const char* what;
    std::function<int()> op;
    calls writes;
    // Read back after the step, including outputs the step did not touch.
    bool suck_on, puff_on, cylinder_out;
  };
  // The rows share one nozzle and build on each other. Air calls write both outputs, puff first,
  // so suck after puff turns channel 4 off before channel 0 on. Cylinder rows write channel 16
  // alone and inherit the closed air of the shut row. Down writes 1 and up writes 0; a false first
  // argument inverts this, so cylinder_up(false) writes 1 like cylinder_down(true).
  const step steps[] = {
      {"suck", [&] { return n.suck(); }, {"cmmDoPutOne(4,0)", "cmmDoPutOne(0,1)"}, true, false, false},
      {"puff", [&] { return n.puff(); }, {"cmmDoPutOne(4,1)", "cmmDoPutOne(0,0)"}, false, true, false},
      {"suck after puff", [&] { return n.suck(); }, {"cmmDoPutOne(4,0)", "cmmDoPutOne(0,1)"}, true, false, false},
      {"shut", [&] { return n.shut(); }, {"cmmDoPutOne(4,0)", "cmmDoPutOne(0,0)"}, false, false, false},
      {"down", [&] { return n.cylinder_down(true, false); }, {"cmmDoPutOne(16,1)"}, false, false, true},
      {"up", [&] { return n.cylinder_up(true, false); }, {"cmmDoPutOne(16,0)"}, false, false, false},
      {"down with delay", [&] { return n.cylinder_down(true, true); }, {"cmmDoPutOne(16,1)"}, false, false, true},
      {"up with delay", [&] { return n.cylinder_up(true, true); }, {"cmmDoPutOne(16,0)"}, false, false, false},
      {"not up", [&] { return n.cylinder_up(false, false); }, {"cmmDoPutOne(16,1)"}, false, false, true},
      {"not down", [&] { return n.cylinder_down(false, false); }, {"cmmDoPutOne(16,0)"}, false, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    journal_clear();
    EXPECT_EQ(s.op(), 0);
    EXPECT_EQ(calls_of("cmmDoPutOne"), s.writes);
    EXPECT_EQ(n.is_suck_on(), s.suck_on);
    EXPECT_EQ(n.is_puff_on(), s.puff_on);
    EXPECT_EQ(n.cylinder_output(), s.cylinder_out);
  }

  // Read from the configuration at every call.
  machine_conf.nozzle1_puff_o = 40;
  machine_conf.nozzle1_suck_o = 41;
  machine_conf.nozzle1_cylinder_o = 42;
  journal_clear();
  n.suck();
  n.cylinder_down(true, false);
  EXPECT_EQ(calls_of("cmmDoPutOne"), (calls{"cmmDoPutOne(40,0)", "cmmDoPutOne(41,1)", "cmmDoPutOne(42,1)"}));
  // The table left the old channels 0 and 16 at 0, so true can only come from 41 and 42: the
  // read-backs follow the configuration too.
  EXPECT_TRUE(n.is_suck_on());
  EXPECT_TRUE(n.cylinder_output());
}

TEST_F(nozzle_io, the_home_sensor_follows_the_cylinder_after_its_travel_and_a_stuck_cylinder_holds_it) {
  CKaNozzle n("Nozzle1", nullptr);
  EXPECT_TRUE(n.cylinder_sensor());
  n.cylinder_down(true, false);
  // The cylinder needs time to travel, so the sensor is polled instead of read once.
  ASSERT_TRUE(eventually([&] { return !n.cylinder_sensor(); }));
  n.cylinder_up(true, false);
  ASSERT_TRUE(eventually([&] { return n.cylinder_sensor(); }));

  force_input(12, "1");  // stuck up
  n.cylinder_down(true, false);
  // A forced input outranks the wired cylinder at once, so one read is enough; the output was
  // still driven to 1.
  EXPECT_TRUE(n.cylinder_sensor());
  force_input(12, "0");  // stuck down
  n.cylinder_up(true, false);
  EXPECT_FALSE(n.cylinder_sensor());
  force_input(12, "null");
  // null lifts the force; the last drive was up, so the sensor comes back to true.
  EXPECT_TRUE(eventually([&] { return n.cylinder_sensor(); }));
}

// ---- names ------------------------------------------------------------------------------------

TEST_F(nozzle_io, only_the_four_exact_names_have_channels) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CKaNozzle("Nozzle" + std::to_string(i + 1), nullptr).index(), i);

  // The constructor accepts these near misses and index gives -1; the refusal comes later, at the
  // first operation.
  for (const char* name : {"nozzle1", "Nozzle5", "Nozzle", "Nozzle10", "Nozzle1 ", ""}) {
    SCOPED_TRACE(name);
    CKaNozzle n(name, nullptr);
    EXPECT_EQ(n.index(), -1);
    const std::pair<const char*, std::function<void()>> ops[] = {
        {"cylinder_up", [&] { n.cylinder_up(true, true); }},
        {"cylinder_down", [&] { n.cylinder_down(true, false); }},
        {"cylinder_output", [&] { n.cylinder_output(); }},
        {"cylinder_sensor", [&] { n.cylinder_sensor(); }},
        {"is_sucked", [&] { n.is_sucked(); }},
        {"is_not_sucked", [&] { n.is_not_sucked(); }},
        {"is_suck_on", [&] { n.is_suck_on(); }},
        {"is_puff_on", [&] { n.is_puff_on(); }},
        {"suck", [&] { n.suck(); }},
        {"puff", [&] { n.puff(); }},
        {"shut", [&] { n.shut(); }},
    };
    journal_clear();
    // Twice each: the second call would hang on a nozzle lock the first left taken.
    for (int round = 0; round < 2; ++round)
      for (const auto& [op, call] : ops) {
        const raised r = catch_botex(call);
        EXPECT_TRUE(r.thrown) << op;
        EXPECT_EQ(r.code, BE_GENERIC) << op;
        EXPECT_EQ(r.info, "abnormal nozzle name.") << op;
      }
    // The name is checked before the card and the delay: cylinder_up(true, true) on a new nozzle
    // would wait 500 ms under a valid name, yet no sleep is recorded.
    EXPECT_TRUE(journal_calls().empty());
    EXPECT_TRUE(clock.sleeps().empty());
  }

  // The simulated card answers vacuum without looking at the name.
  start_fake_card();
  CKaNozzle fifth("Nozzle5", nullptr);
  machine_conf.fake_nozzle_issucked_max = 0;
  machine_conf.fake_nozzle_isnotsucked_max = 0;
  // A bound of 0 leaves 0 as the only draw, which reads as no vacuum, so both answers are certain.
  EXPECT_FALSE(fifth.is_sucked());
  EXPECT_TRUE(fifth.is_not_sucked());
  EXPECT_THROW(fifth.suck(), botex);
}

// ---- auto delay -------------------------------------------------------------------------------

TEST_F(nozzle_io, a_delayed_drive_waits_500_ms_after_a_minute_without_one) {
  CKaNozzle n("Nozzle1", nullptr);
  log_capture log;
  struct step {
    const char* what;
    std::chrono::microseconds advance;
    bool down;        // cylinder_down(true, delay) or cylinder_up(true, delay)
    bool delay;
    bool waits;
  };
  // The stamp behind the delay moves with each delayed drive, waiting or not: the third drive
  // comes about 90 s after the first and still does not wait, as the second was less than a minute
  // ago. At exactly 60 s the wait is due. An undelayed drive leaves the stamp alone, so the
  // delayed one right after it counts 70 s and waits. Raising follows the same rule as lowering.
  const step steps[] = {
      {"first after construction", 0us, true, true, true},
      {"30 s later", 30s, true, true, false},
      {"a microsecond short of a minute", 60s - 1us, true, true, false},
      {"exactly a minute after the last", 60s, true, true, true},
      {"an undelayed drive 70 s later", 70s, false, false, false},
      {"a delayed drive right after it", 0us, true, true, true},
      {"a delayed raise 2 min later", 120s, false, true, true},
  };
  // The log runs through the whole table, so this count is cumulative and ends at 4.
  int delays = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock.advance(s.advance);
    clock.clear_sleeps();
    journal_clear();
    if (s.down)
      n.cylinder_down(true, s.delay);
    else
      n.cylinder_up(true, s.delay);
    EXPECT_EQ(clock.sleeps(), s.waits ? std::vector<std::chrono::microseconds>{500ms}
                                      : std::vector<std::chrono::microseconds>{});
    EXPECT_EQ(calls_of("cmmDoPutOne"), calls{s.down ? "cmmDoPutOne(16,1)" : "cmmDoPutOne(16,0)"});
    if (s.waits) ++delays;
    EXPECT_EQ(count_at(log, kDebug, "auto delay: Nozzle1"), delays);
  }
}

TEST_F(nozzle_io, on_the_simulated_card_nothing_waits_but_the_delayed_drive_is_noted) {
  start_fake_card();
  CKaNozzle n("Nozzle1", nullptr);
  log_capture log;
  n.cylinder_down(true, true);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(count_at(log, kDebug, "auto delay: Nozzle1"), 1);

  // The same simulated binding, now taken for a real card: the stamp moved, so a drive within
  // the minute does not wait, one a minute later does.
  machine_conf.comizoa_mounted = "card";
  clock.advance(1s);
  n.cylinder_down(true, true);
  // Had the first drive left the stamp unset because it skipped its sleep, this one would count as
  // the first and wait.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(count_at(log, kDebug, "auto delay: Nozzle1"), 1);
  clock.advance(60s);
  n.cylinder_down(true, true);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::microseconds>{500ms});
}

// ---- vacuum -----------------------------------------------------------------------------------

TEST_F(nozzle_io, simulated_vacuum_is_two_independent_draws_bounded_by_the_configuration) {
  start_fake_card();
  CKaNozzle n("Nozzle1", nullptr);
  struct bounds {
    conf_long_t sucked_max, not_sucked_max;
  };
  std::set<bool> sucked_answers, not_sucked_answers;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    clock.set_ticks(seed);
    machine_conf.fake_nozzle_issucked_max = 0;
    machine_conf.fake_nozzle_isnotsucked_max = 0;
    EXPECT_FALSE(n.is_sucked()) << seed;
    EXPECT_TRUE(n.is_not_sucked()) << seed;
    // -1 is the whole 32-bit range: a draw of 0 there has odds of one in four billion.
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.fake_nozzle_isnotsucked_max = -1;
    EXPECT_TRUE(n.is_sucked()) << seed;
    EXPECT_FALSE(n.is_not_sucked()) << seed;
    // A fresh generator per query, seeded from the clock: the same tick gives the same answer.
    machine_conf.fake_nozzle_issucked_max = 1;
    machine_conf.fake_nozzle_isnotsucked_max = 1;
    // A bound of 1 allows 0 and 1, so no fixed value can be expected for a single tick.
    const bool sucked = n.is_sucked();
    EXPECT_EQ(n.is_sucked(), sucked) << seed;
    sucked_answers.insert(sucked);
    not_sucked_answers.insert(n.is_not_sucked());
  }
  // Both true and false must have turned up over the 200 seeds; a constant answer would leave one
  // element.
  EXPECT_EQ(sucked_answers.size(), 2u);
  EXPECT_EQ(not_sucked_answers.size(), 2u);
}

TEST_F(nozzle_io, vacuum_holds_while_a_chip_is_taken_under_suction_with_the_cylinder_down) {
  CKaNozzle n("Nozzle1", nullptr);
  // The card's helpers count nozzles from 1, like the names, while index counts from 0.
  chip_under(1);

  // Suction with the cylinder up does not reach the chip.
  n.suck();
  EXPECT_FALSE(n.is_sucked());
  EXPECT_TRUE(n.is_not_sucked());
  EXPECT_TRUE(nozzle_state(1)["chip_under"].asBool());

  n.cylinder_down(true, false);
  ASSERT_TRUE(eventually([&] { return n.is_sucked(); }));
  EXPECT_FALSE(n.is_not_sucked());
  EXPECT_TRUE(nozzle_state(1)["holds"].asBool());

  n.cylinder_up(true, false);  // the chip comes up with it
  ASSERT_TRUE(eventually([&] { return n.cylinder_sensor(); }));
  // Read once the cylinder is home, so the vacuum has lasted through the whole way up.
  EXPECT_TRUE(n.is_sucked());

  n.puff();  // and is let go
  EXPECT_FALSE(n.is_sucked());
  EXPECT_FALSE(nozzle_state(1)["holds"].asBool());
  EXPECT_EQ(nozzle_state(1)["released"].asInt(), 1);

  // Nothing under the nozzle: it comes up empty.
  n.shut();
  n.cylinder_down(true, false);
  // The cylinder must have left its home position before suction starts; otherwise the missing
  // vacuum could be due to its height and not to the missing chip.
  ASSERT_TRUE(eventually([&] { return !n.cylinder_sensor(); }));
  n.suck();
  EXPECT_FALSE(n.is_sucked());
  EXPECT_TRUE(n.is_not_sucked());
}

TEST_F(nozzle_io, a_leak_and_vacuum_stuck_on_are_forced_vacuum_inputs) {
  CKaNozzle n("Nozzle1", nullptr);
  chip_under(1);
  n.cylinder_down(true, false);
  ASSERT_TRUE(eventually([&] { return !n.cylinder_sensor(); }));
  n.suck();
  ASSERT_TRUE(n.is_sucked());

  force_input(8, "0");  // a leak: the chip is held, the sensor says no vacuum
  EXPECT_FALSE(n.is_sucked());
  EXPECT_TRUE(n.is_not_sucked());
  EXPECT_TRUE(nozzle_state(1)["holds"].asBool());

  force_input(8, "1");  // stuck on: vacuum whatever happens
  // The chip is dropped, yet vacuum is still reported: is_sucked follows the sensor input, not the
  // chip.
  n.shut();
  EXPECT_FALSE(nozzle_state(1)["holds"].asBool());
  EXPECT_TRUE(n.is_sucked());
  EXPECT_FALSE(n.is_not_sucked());
}

// ---- air on empty nozzles ---------------------------------------------------------------------

TEST_F(nozzle_io, shut_if_empty_switches_the_air_off_only_on_an_empty_nozzle_with_air_on) {
  struct row {
    const char* what;
    bool holds_chip;
    std::function<void(CKaNozzle&)> air;
    calls writes;
  };
  // holds_chip loads a parcel into the slot and puts no chip under the nozzle on the card.
  // Emptiness is thus judged by the payload, not by vacuum: in the third row no chip was placed
  // for the sensor, and suction still stays on. In the last row both outputs are off already, so
  // nothing is written.
  const row rows[] = {
      {"empty, suction on", false, [](CKaNozzle& n) { n.suck(); }, {"cmmDoPutOne(4,0)", "cmmDoPutOne(0,0)"}},
      {"empty, puff on", false, [](CKaNozzle& n) { n.puff(); }, {"cmmDoPutOne(4,0)", "cmmDoPutOne(0,0)"}},
      {"holding a chip, suction on", true, [](CKaNozzle& n) { n.suck(); }, {}},
      {"empty, both off", false, [](CKaNozzle& n) { n.shut(); }, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    CKaNozzle n("Nozzle1", nullptr);
    if (r.holds_chip) media_test::load_new_parcel(n);
    r.air(n);
    journal_clear();
    n.shut_if_empty();
    EXPECT_EQ(calls_of("cmmDoPutOne"), r.writes);
    // Guarded, because Unload throws on an empty nozzle.
    if (r.holds_chip) n.Unload();
  }
}

// ---- the nozzle as a slot ---------------------------------------------------------------------

TEST_F(nozzle_io, load_and_unload_raise_the_nozzles_own_event_zero) {
  CKaNozzle n("Nozzle2", nullptr);
  media_test::event_log<SLOT_SIG> events(n);
  const int64_t id = media_test::load_new_parcel(n);
  ASSERT_TRUE(n.Payload());
  EXPECT_EQ(n.Payload()->id(), id);
  EXPECT_EQ(n.Unload(), id);
  const media_test::event_t<SLOT_SIG> zero{SS_NONE, 0, ""};
  // Load and unload raise identical events, so a listener has to look at the payload to tell them
  // apart.
  EXPECT_EQ(events.events(), (std::vector<media_test::event_t<SLOT_SIG>>{zero, zero}));
  EXPECT_FALSE(n.GetKio().lock());
  EXPECT_EQ(n.node_name(), "Nozzle2");
  EXPECT_EQ(n.ord_key(), "Nozzle2.ord");
  // A key of its own keeps the offset from overwriting the nozzle's position.
  EXPECT_EQ(n.offset_slot().ord_key(), "Nozzle2_offset.ord");

  // A refused unload raises nothing.
  events.clear();
  EXPECT_TRUE(catch_botex([&] { n.Unload(); }).thrown);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(nozzle_io, opening_loads_both_positions_zeroes_the_counters_and_sets_the_plain_r_speed) {
  settings_put_text("Nozzle1.ord", "1.5 2.5 3.5");
  settings_put_text("Nozzle1_offset.ord", "-41.5 -6 0");
  // The option's factors are not applied on opening.
  options_set_motion_cfg_axis_r(triplet_t{0.5, 0.5, 0.5});
  CKaNozzle n("Nozzle1", std::make_shared<CRotateAxis>(4, 12800));
  journal_clear();
  EXPECT_EQ(ka_nozzle_open(n), 0);
  EXPECT_EQ(media_test::position_of(n), "1.500 2.500 3.500");
  EXPECT_EQ(media_test::position_of(n.offset_slot()), "-41.500 -6.000 0.000");
  // The R pattern "-1 1.0 1.0 1.0" times axis 4's limits 20000, 200000, 200000.
  EXPECT_EQ(journal_calls(), (calls{"cmmStSetCount(4,0,0)", "cmmStSetCount(4,1,0)",
                                    "cmmCfgSetSpeedPattern(4,-1,20000.0,200000.0,200000.0)"}));

  // A refused zeroing of the command counter stops there.
  card_control_text(R"({"op":"fault","entry":"cmmStSetCount","code":-7,"text":"Counter locked","times":1})");
  journal_clear();
  const raised r = catch_botex([&] { ka_nozzle_open(n); });
  EXPECT_EQ(r.code, BE_COMIZOA);
  EXPECT_EQ(r.info, "Counter locked [-7];");
  EXPECT_EQ(calls_of("cmmStSetCount"), calls{"cmmStSetCount(4,0,0)"});
  EXPECT_TRUE(calls_of("cmmCfgSetSpeedPattern").empty());

  // Without a rotation axis only the positions are loaded.
  CKaNozzle plain("Nozzle1", nullptr);
  journal_clear();
  EXPECT_EQ(ka_nozzle_open(plain), 0);
  EXPECT_EQ(media_test::position_of(plain), "1.500 2.500 3.500");
  EXPECT_TRUE(journal_calls().empty());
}

// ---- one nozzle, several threads --------------------------------------------------------------

TEST_F(nozzle_io, operations_from_several_threads_never_interleave_their_writes) {
  CKaNozzle n("Nozzle1", nullptr);
  journal_clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Offsetting by t puts the threads on different operations. Of the 200 rounds each case
        // gets 50: two threads run it 13 times and two 12 times.
        switch ((t + i) % 4) {
          case 0: n.suck(); break;
          case 1: n.puff(); break;
          case 2: n.shut(); break;
          default: n.cylinder_down(true, true); break;
        }
        // These reads join the contention but write no output, so the counts below ignore them.
        n.is_sucked();
        n.cylinder_sensor();
      }
    });
  for (auto& t : threads) t.join();

  // Every write of the puff output is followed at once by the suction write of the same call.
  const calls writes = calls_of("cmmDoPutOne");
  int air_ops = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].rfind("cmmDoPutOne(4,", 0) != 0) continue;
    ++air_ops;
    ASSERT_LT(i + 1, writes.size());
    EXPECT_EQ(writes[i + 1].rfind("cmmDoPutOne(0,", 0), 0u) << i;
  }
  // Three air cases of 50 rounds make 150 pairs or 300 writes; the 50 cylinder drives bring them
  // to 350.
  EXPECT_EQ(air_ops, 150);
  EXPECT_EQ(writes.size(), 350u);
}

// ---- the stand-in's nozzle entries ------------------------------------------------------------

TEST_F(nozzle_io, the_card_refuses_a_nozzle_entry_it_cannot_wire_and_an_unknown_nozzle) {
  Json::Value setup = nozzle_wiring(1);
  setup["nozzles"][0].removeMember("air_sensor_i");
  Json::Value reset(Json::objectValue);
  reset["op"] = "reset";
  reset["config"] = setup;
  const Json::Value refused = card_control(reset, true);
  EXPECT_FALSE(refused["ok"].asBool());
  EXPECT_EQ(refused["error"].asString(), "nozzle air_sensor_i must be an integer");

  // A fresh wiring, since the one above lacks a key and would be refused for that.
  setup = nozzle_wiring(1);
  setup["nozzles"].append(setup["nozzles"][0]);
  reset["config"] = setup;
  EXPECT_EQ(card_control(reset, true)["error"].asString(), "nozzle listed twice");

  // With two nozzles wired, number 3 has nothing behind it.
  start_wired_card(2);
  const Json::Value unknown = card_control_text(R"({"op":"chip","nozzle":3})", true);
  EXPECT_FALSE(unknown["ok"].asBool());
  EXPECT_EQ(unknown["error"].asString(), "no such nozzle");
}
