// The variant head's dispatch by machine code and layout, nozzle_down, the clamp guard, the Z
// guard and the waits, on the card stand-in (and the simulated card where it differs).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "variant_head_fixture.h"

using namespace variant_test;
using namespace std::chrono_literals;

namespace {

// Log levels passed to head_test::count_at together with the text to look for.
constexpr int kTrace = 0;
constexpr int kError = 4;

// A nozzle whose clamp answer the test sets; it counts the questions.
class answering_nozzle : public CKaNozzle_brellund {
 public:
  using CKaNozzle_brellund::CKaNozzle_brellund;
  bool clamp_released() override {
    ++asked;
    return in_position;
  }
  std::atomic<int> asked{0};
  std::atomic<bool> in_position{true};
};

enum class hook { pick_slot, place_slot, pick_socket, place_socket };

// Runs one hook at 20 mm, which the card sees as cmmSxMoveTo(2,20000.0,0). The list of failures is
// thrown away, because the tests judge a sequence by its recorded steps and its log.
void run(CKaHead_brellund& head, hook h) {
  std::vector<int> failed;
  switch (h) {
    case hook::pick_slot: return head.real_pick_from_slot(20.0, {0}, failed, 0);
    case hook::place_slot: return head.real_place_to_slot(20.0, {0}, failed, 0);
    case hook::pick_socket: return head.real_pick_from_socket(20.0, {0}, failed, 0);
    case hook::place_socket: return head.real_place_to_socket(20.0, {0}, failed, 0);
  }
}

// The cap at the list's size matters for code 22, whose list is empty: it comes back empty instead
// of being read past its end.
calls first_two(const calls& s) { return calls(s.begin(), s.begin() + std::min<std::size_t>(2, s.size())); }

TEST(variant_head, HooksRunTheSequenceOfTheMachineCode) {
  variant_rig rig({110, 1, 0});
  // Two different waits, so that a pause tells which option was used: 13 ms is recorded as "sleep
  // 13000" and 18 ms as "sleep 18000".
  options_set_motion_pp_pick_wait_at_socket(13);
  options_set_motion_pp_place_wait_at_socket(18);
  const std::string on = put(kClampOut, 1), lower = z_to(20, 0);
  // The first steps tell the sequences apart.
  const calls pick_slot_110 = {on, pause(500)}, pick_slot_111 = {lower, suck()[0]};
  // suck() and puff() both begin with the puff channel, so element 0 is enough to tell them apart:
  // a pick writes 0 to it and a place writes 1.
  const calls place_slot_110 = {on, lower}, place_slot_111 = {lower, puff()[0]};
  const calls pick_socket_110 = {lower, suck()[0]}, pick_socket_111 = {on, pause(13)};
  const calls place_socket_110 = {pause(18), lower}, place_socket_111 = {on, pause(18)};
  struct row {
    int code;
    hook h;
    calls first;
  };
  // Codes 8 and 9 share the sequences of 111. Code 22 belongs to neither set, so its hooks must
  // return without a step.
  const std::vector<row> rows = {
      {110, hook::pick_slot, pick_slot_110},     {110, hook::place_slot, place_slot_110},
      {110, hook::pick_socket, pick_socket_110}, {110, hook::place_socket, place_socket_110},
      {111, hook::pick_slot, pick_slot_111},     {111, hook::place_slot, place_slot_111},
      {111, hook::pick_socket, pick_socket_111}, {111, hook::place_socket, place_socket_111},
      {8, hook::pick_slot, pick_slot_111},       {8, hook::place_slot, place_slot_111},
      {8, hook::pick_socket, pick_socket_111},   {8, hook::place_socket, place_socket_111},
      {9, hook::pick_slot, pick_slot_111},       {9, hook::place_slot, place_slot_111},
      {9, hook::pick_socket, pick_socket_111},   {9, hook::place_socket, place_socket_111},
      {22, hook::pick_slot, {}},                 {22, hook::place_slot, {}},
      {22, hook::pick_socket, {}},               {22, hook::place_socket, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "code " << r.code << " hook " << static_cast<int>(r.h));
    // The head is not rebuilt between rows, so each hook has to look the code up when it is
    // called.
    machine_code_override(r.code);
    rig.place_z(10.0);
    // Cleared after place_z, so that the empty journal demanded for code 22 speaks of the hook
    // alone.
    journal_clear();
    rig.clear_steps();
    run(*rig.head, r.h);
    const calls s = rig.io_steps();
    EXPECT_EQ(first_two(s), r.first);
    // io_steps keeps only chosen calls, so an empty result could hide others. The whole journal is
    // checked to rule that out.
    if (r.first.empty()) {
      EXPECT_TRUE(journal_calls().empty());
    }
  }

  // A model the variant does not build probes nothing.
  machine_code_override(22);
  journal_clear();
  // A value no probe is expected to give: finding it unchanged shows that the output was left
  // alone although the call returned 0.
  double out_z = -7.0;
  EXPECT_EQ(rig.head->auto_height(nullptr, 40.0, out_z, 0), 0);
  EXPECT_EQ(out_z, -7.0);
  EXPECT_TRUE(journal_calls().empty());
}

TEST(variant_head, SafeModeFollowsTheLayoutWordsExactly) {
  variant_rig rig({8, 1, 0});
  // Every expectation below is about finding the word S1, so another label would make the rows
  // meaningless.
  ASSERT_EQ(options_get_machine_io_label(), "S1");
  struct row {
    const char* words;
    bool safe;
    const char* trace;
  };
  // The words are split at each single space and compared whole and with their case. Two spaces
  // give an empty word in between, which does no harm, while "s1" and "S1," are different words
  // from S1.
  const std::vector<row> rows = {
      {"S2 S1", true, "looking for S1 in S2, S1"}, {"S2  S1", true, "looking for S1 in S2, , S1"},
      {"s1", false, "looking for S1 in s1"},       {"S1,", false, "looking for S1 in S1,"},
      {"", false, "looking for S1 in "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.words);
    machine_conf.tq02_safe_pp = r.words;
    // The restart puts Z back to 0, so the height has to be placed after it.
    rig.restart_card();
    rig.place_z(10.0);
    log_capture log;
    run(*rig.head, hook::place_socket);
    EXPECT_EQ(head_test::count_at(log, kTrace, r.trace), 1);
    // The safe place raises before the clamp goes off; the normal one after.
    const calls s = rig.io_steps();
    // find gives the first match, so the two iterators compare the first raise to safe_z (10 mm)
    // with the first clamp-off write. If either were missing, its end iterator would make the
    // comparison say nothing, hence the two asserts.
    const auto raise = std::find(s.begin(), s.end(), z_to(10, 0));
    const auto off = std::find(s.begin(), s.end(), put(kClampOut, 0));
    ASSERT_NE(raise, s.end());
    ASSERT_NE(off, s.end());
    EXPECT_EQ(raise < off, r.safe);

    log.clear();
    run(*rig.head, hook::pick_socket);
    EXPECT_EQ(log.count("safe mode pick for S1."), r.safe ? 1 : 0);
  }

  // The first set never reads the words.
  machine_code_override(110);
  // These words would match the label if they were read, so a silent log proves that code 110 does
  // not consult them.
  machine_conf.tq02_safe_pp = "S1";
  log_capture log;
  run(*rig.head, hook::pick_socket);
  run(*rig.head, hook::place_socket);
  EXPECT_EQ(log.count("looking for"), 0);
  EXPECT_EQ(log.count("safe mode pick"), 0);
}

TEST(variant_head, NozzleDownMovesZToNormZUnderTheHeadLock) {
  variant_rig rig({111, 1, 0});
  // The height comes from norm_z, 5 mm or 5000 pulses, and the argument 7 does not show up in the
  // move. The trailing 1 sets this move apart from those of the sequences, which end in 0.
  EXPECT_EQ(rig.head->nozzle_down(7), 0);
  EXPECT_EQ(head_test::calls_of("cmmSxMoveTo"), (calls{z_to(5, 1)}));
  EXPECT_TRUE(rig.lock_free());

  // A refused move gives the lock back.
  machine_conf.norm_z = 60.0;
  // 60 mm exceeds the Z entry, 50, of the rig's "1000 1000 50" limit. The new norm_z takes effect
  // without another Conf_Load.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Z is over limit: 60.000000 >= 50.000000", [&] { rig.head->nozzle_down(0); }));
  EXPECT_TRUE(rig.lock_free());
}

TEST(variant_head, ClampGuardNamesTheFirstNozzleOutOfPosition) {
  variant_rig rig({111, 2, 0});
  ka_nozzle_list list = {std::make_shared<answering_nozzle>("Nozzle1", nullptr),
                         std::make_shared<answering_nozzle>("Nozzle2", nullptr)};
  auto& n1 = static_cast<answering_nozzle&>(*list[0]);
  auto& n2 = static_cast<answering_nozzle&>(*list[1]);
  // A second head over the answering nozzles; the rig still supplies the card and the
  // configuration.
  CKaHead_brellund head(list);
  head.Conf_Load();

  EXPECT_TRUE(head.nozzle_ready());

  n2.in_position = false;
  {
    log_capture log;
    EXPECT_FALSE(head.nozzle_ready());
    EXPECT_EQ(head_test::count_at(log, kError, "ACTION GUARD: Nozzle Clamp is not in position: 2"), 1);
  }

  n1.in_position = false;
  // Restarts the count, so that it covers only the next nozzle_ready.
  n2.asked = 0;
  {
    log_capture log;
    EXPECT_FALSE(head.nozzle_ready());
    EXPECT_EQ(head_test::count_at(log, kError, "ACTION GUARD: Nozzle Clamp is not in position: 1"), 1);
    // The guard stops at the first nozzle out of position, so the second is not asked although it
    // is out too. The number in the message counts from 1: list[0] is reported as 1.
    EXPECT_EQ(n2.asked, 0);
  }

  // The base head's guarded moves refuse.
  journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Nozzle is not in proper position.", [&] {
    head.CameraTo(std::make_shared<ka_point_t>(10, 10, 0), 1, {1, 1, 1});
  }));
}

TEST(variant_head, ZGuardAllowsSafeZAndNotAThousandthDeeper) {
  variant_rig rig({111, 1, 0});
  // 10 mm is 10000 pulses and equals safe_z, so the bound itself still counts as safe.
  rig.place_z(10.0);
  EXPECT_TRUE(rig.head->z_in_safe_zone());
  EXPECT_EQ(head_test::calls_of("cmmStGetPosition"), (calls{"cmmStGetPosition(2,0,ptr)"}));

  // One pulse further, 10001, is already refused: the comparison has no tolerance.
  rig.place_z(10.001);
  log_capture log;
  EXPECT_FALSE(rig.head->z_in_safe_zone());
  EXPECT_EQ(head_test::count_at(log, kError, "current z: 10.001 safe: 10"), 1);
  EXPECT_EQ(head_test::count_at(log, kError, "ACTION GUARD: Z axis is not in safe zone."), 1);
}

TEST(variant_head, WaitNozzlesInPositionSwitchesTheClampsOffThenPolls) {
  variant_rig rig({111, 1, 20});
  // The clamp was on: its sensor has dropped.
  ASSERT_EQ(_cmmDoPutOne(kClampOut, 1), 0);
  // A real sleep of twice the 20 ms clamp travel. Without it the sensor could still read in
  // position and the wait would succeed without polling.
  std::this_thread::sleep_for(40ms);
  journal_clear();
  // The sensor returns 20 ms after the clamp goes off. Each 10 ms pause really sleeps at least 3
  // ms, so about seven rounds are enough, some 70 ms on the test's clock and well within the 2 s.
  EXPECT_EQ(rig.head->wait_nozzles_in_position(2s), 0);
  EXPECT_EQ(head_test::calls_of("cmmDoPutOne"), (calls{put(kClampOut, 0)}));
  // The clamp-off write has to come before the first sensor read, or the wait would poll a clamp
  // that is still on.
  EXPECT_EQ(journal_calls().front(), put(kClampOut, 0));

  // A sensor held at 0: -1, and only once the time-out has passed.
  head_test::force_input(kClampIn, "0");
  rig.clear_steps();
  log_capture log;
  EXPECT_EQ(rig.head->wait_nozzles_in_position(100ms), -1);
  EXPECT_EQ(head_test::count_at(log, kError, "Failed to Wait, Not all nozzle are in right position."), 1);
  const calls s = rig.steps({});
  // The pauses alone move the test's clock, so 100 ms is used up by exactly ten of 10 ms. steps
  // with an empty list returns just the pauses.
  EXPECT_EQ(s, calls(10, pause(10)));

  // No time left: no sensor is asked.
  journal_clear();
  // The time is tested before the first question, yet the clamps are still switched off.
  EXPECT_EQ(rig.head->wait_nozzles_in_position(0us), -1);
  EXPECT_EQ(journal_calls(), (calls{put(kClampOut, 0)}));
}

TEST(variant_head, WaitNozzlesInPositionStillPollsOnTheSimulatedCard) {
  variant_rig rig({111, 1, 0});
  rig.use_fake_card();
  ka_nozzle_list list = {std::make_shared<answering_nozzle>("Nozzle1", nullptr)};
  auto& n = static_cast<answering_nozzle&>(*list[0]);
  n.in_position = false;
  CKaHead_brellund head(list);
  // Each clock read moves time 1 ms on.
  std::atomic<int64_t> ms{0};
  // No pause is recorded on the simulated card, as the last check shows, so the rig's own clock
  // would stand still and the time-out would never come. This clock advances by being read.
  rig.install([&] { return head_utc_time(std::chrono::milliseconds(++ms)); });
  EXPECT_EQ(head.wait_nozzles_in_position(20ms), -1);
  // A lower bound, since the number of clock reads in a round is left open: with two reads each,
  // 20 ms still gives about ten questions.
  EXPECT_GE(n.asked, 10);
  EXPECT_TRUE(rig.steps({}).empty());
}

TEST(variant_head, WaitForBoolCallsEveryConditionEachRound) {
  variant_rig rig({111, 1, 0});
  int a = 0, b = 0;
  ka_conditions both = {[&] { return ++a > 2; }, [&] { return ++b > 0; }};
  // The first condition holds from its third call and the second from its first. Stopping at the
  // first false one would leave b at 1; both reach 3, with a pause between rounds and none after
  // the last.
  tq02::wait_all_true(both, 1000);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(rig.steps({}), (calls{pause(10), pause(10)}));

  // No time: one round, one pause, the error line.
  rig.clear_steps();
  log_capture log;
  a = 0;
  // Unlike the wait for the nozzles, this one asks before it looks at the time, so even a limit of
  // 0 gives one call.
  tq02::f_wait_for_bool({[&] { return ++a, false; }}, 0, true);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(rig.steps({}), (calls{pause(10)}));
  EXPECT_EQ(head_test::count_at(log, kError, "f_wait_for_bool() failed."), 1);

  // An empty list holds at once; an empty entry is the caller's error.
  rig.clear_steps();
  tq02::f_wait_for_bool({}, 1000, false);
  EXPECT_TRUE(rig.steps({}).empty());
  EXPECT_THROW(tq02::f_wait_for_bool({boost::function<bool()>()}, 1000, true), boost::bad_function_call);

  // The simulated card: nothing is called.
  rig.use_fake_card();
  a = 0;
  // The condition never holds and there is time to spare, so a count of 0 means the wait returned
  // before its first round.
  tq02::f_wait_for_bool({[&] { return ++a, false; }}, 1000, true);
  EXPECT_EQ(a, 0);
}

}  // namespace
