// The variant head's ten pick and place sequences on the card stand-in, as the card journal and
// the recorded pauses show them; the vacuum check, the clamp pre-check, empty nozzle lists, a
// refused Z move, the simulated card, and the sequences through the base head's entry points.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

namespace {

constexpr int kWarning = 3;

const std::string clamp_sensor = "cmmDiGetOne(1,ptr)";
const std::string clamp_output = "cmmDoGetOne(2,ptr)";
// A nozzle counts as in position with the sensor on and the output off, so a poll that succeeds
// reads both, in this order. A clamp_sensor standing alone in a sequence is the pre-check: the
// output is still on, the sensor reads off, and the output need not be asked.
const calls clamp_poll = {clamp_sensor, clamp_output};
const std::string vacuum = "cmmDiGetOne(0,ptr)";

// Every option time distinct, so each pause tells where it comes from.
void distinct_option_times() {
  // The values 11 to 18 also differ from the fixed pauses of 100, 500 and 600 ms, so a pause in an
  // expected list cannot be mistaken for one of those.
  options_set_motion_pp_pick_stable_time_at_slot(11);
  options_set_motion_pp_pick_stable_time_at_socket(12);
  options_set_motion_pp_pick_wait_at_socket(13);
  options_set_motion_pp_place_puff_time_at_slot(14);
  options_set_motion_pp_place_puff_time_at_socket(15);
  options_set_motion_pp_place_stable_time_at_slot(16);
  options_set_motion_pp_place_stable_time_at_socket(17);
  options_set_motion_pp_place_wait_at_socket(18);
}

enum class hook { pick_slot, place_slot, pick_socket, place_socket };

// The default of 20 mm lies below the 10 mm to which the sequences raise Z and well inside the
// travel limit of 50. The failed list is passed through as it is, so a test can see whether the
// hook cleared it.
void run(CKaHead_brellund& head, hook h, const std::vector<int>& nozzles, std::vector<int>& failed, double z = 20.0) {
  switch (h) {
    case hook::pick_slot: return head.real_pick_from_slot(z, nozzles, failed, 0);
    case hook::place_slot: return head.real_place_to_slot(z, nozzles, failed, 0);
    case hook::pick_socket: return head.real_pick_from_socket(z, nozzles, failed, 0);
    case hook::place_socket: return head.real_place_to_socket(z, nozzles, failed, 0);
  }
}

// Picks end with a vacuum check that fills the failed list; places do not, so several expectations
// split on this.
bool is_pick(hook h) { return h == hook::pick_slot || h == hook::pick_socket; }

// Each row holds the complete list of steps, so an added, missing or swapped step fails the test.
// The rows also fix where the sets differ: set 110 places to a slot by shutting the nozzle without
// a puff, set 111 puffs first.
TEST(variant_sequences, EachSequenceRunsItsStepsInOrder) {
  struct row {
    const char* name;
    int code;
    hook h;
    bool safe;
    calls expected;
    bool logs_z;
    std::vector<int> failed_after;
  };
  // The rig first: the expected steps read the nozzle's channels from its configuration.
  variant_rig rig({110, 1, 0});
  distinct_option_times();
  const std::string lower = z_to(20, 0), raise = z_to(10, 0);
  const std::string on = put(kClampOut, 1), off = put(kClampOut, 0);
  // The two safe rows show what the setting changes: the place to a socket raises Z before the
  // clamp check and the switching off, where the plain row does so after them. The pick from a
  // socket has the same steps either way.
  const std::vector<row> rows = {
      {"pick_from_slot_110", 110, hook::pick_slot, false,
       join({{on, pause(500), lower}, suck(), {pause(11), off, pause(500), raise}, clamp_poll, {vacuum}}), true, {}},
      {"pick_from_socket_110", 110, hook::pick_socket, false,
       join({{lower}, suck(), {pause(12), raise, off}, clamp_poll, {vacuum}}), true, {}},
      {"place_to_slot_110", 110, hook::place_slot, false,
       join({{on, lower, pause(600)}, shut(), {vacuum, pause(14), pause(16), pause(100), off, pause(600), raise}}),
       false, {}},
      {"place_to_socket_110", 110, hook::place_socket, false,
       join({{pause(18), lower}, puff(), {vacuum, pause(15)}, shut(), {pause(17), off, raise}, clamp_poll}), true, {}},
      {"pick_from_slot_111", 111, hook::pick_slot, false,
       join({{lower}, suck(), {pause(11), raise}, clamp_poll, {vacuum}}), true, {}},
      {"pick_from_socket_111", 111, hook::pick_socket, false,
       join({{on, pause(13), lower}, suck(), {pause(12), raise, clamp_sensor, off}, clamp_poll, {vacuum}}), true, {}},
      {"pick_from_socket_111_safe", 111, hook::pick_socket, true,
       join({{on, pause(13), lower}, suck(), {pause(12), raise, clamp_sensor, off}, clamp_poll, {vacuum}}), true, {}},
      {"place_to_slot_111", 111, hook::place_slot, false,
       join({{lower}, puff(), {vacuum, pause(14)}, shut(), {pause(16), raise}}), true, {7}},
      {"place_to_socket_111", 111, hook::place_socket, false,
       join({{on, pause(18), lower}, puff(), {vacuum, pause(15)}, shut(), {pause(17), clamp_sensor, off, raise},
             clamp_poll}),
       true, {7}},
      {"place_to_socket_111_safe", 111, hook::place_socket, true,
       join({{on, pause(18), lower}, puff(), {vacuum, pause(15)}, shut(), {pause(17), raise, clamp_sensor, off},
             clamp_poll}),
       true, {7}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    machine_code_override(r.code);
    // Written for every row, so the value of a safe row does not carry over into the next one.
    machine_conf.tq02_safe_pp = r.safe ? "S1" : "";
    rig.restart_card();
    rig.place_z(10.0);
    // A pick finds a chip under the nozzle; a place starts with one held.
    head_test::chip_under(1);
    // The suction is switched before the journal is cleared, so it prepares the place without
    // showing up among its steps.
    if (!is_pick(r.h)) rig.nozzles[0]->suck();
    journal_clear();
    rig.clear_steps();
    log_capture log;
    // The 7 is a marker. Picks and the places of set 110 clear the list, while the places of set
    // 111 leave it alone, so there the 7 must still be present.
    std::vector<int> failed{7};
    run(*rig.head, r.h, {0}, failed);
    EXPECT_EQ(rig.io_steps(), r.expected);
    EXPECT_EQ(failed, r.failed_after);
    EXPECT_EQ(log.count("using z: 20"), r.logs_z ? 1 : 0);
    EXPECT_EQ(rig.z_pulses(), 10000.0);
  }
}

// Chips lie under nozzles 1 and 3, so index 1, which is nozzle 2, is the one that comes up empty.
TEST(variant_sequences, VacuumCheckListsAndShutsOnlyTheEmptyNozzle) {
  variant_rig rig({111, 3, 0});
  head_test::chip_under(1);
  head_test::chip_under(3);
  log_capture log;
  std::vector<int> failed;
  rig.head->real_pick_from_slot(20.0, {0, 1, 2}, failed, 0);
  EXPECT_EQ(failed, (std::vector<int>{1}));
  EXPECT_EQ(head_test::count_at(log, kWarning, "Abnormal air pressure sensor status at nozzle 2 "), 1);
  // Counted again without a number, so that a warning about another nozzle would be noticed too.
  EXPECT_EQ(log.count("Abnormal air pressure sensor status at nozzle"), 1);
  const calls puts = head_test::calls_of("cmmDoPutOne");
  // Keeps puts.end() - 2 inside the list. The last two writes must be the shutting of nozzle 2,
  // with the suction of the other two left on.
  ASSERT_GE(puts.size(), 2u);
  EXPECT_EQ(calls(puts.end() - 2, puts.end()), shut(2));
  const std::vector<int> on = rig.outputs_on();
  EXPECT_EQ(on, (std::vector<int>{io_of(1).suck, io_of(3).suck}));
}

// The pre-check expects the clamp to be away from its position while its output is on. If it still
// counts as in position, the error is kept until the sequence is through. The list [1, 0] shows
// that the message names the nozzle that comes first in the list, nozzle 2, and not the lowest
// number.
TEST(variant_sequences, ClampPreCheckRaisesAfterTheWholeSequence) {
  struct row {
    const char* name;
    hook h;
    int nozzles;
    std::vector<int> list;
    const char* text;
  };
  const std::vector<row> rows = {
      {"pick, one nozzle", hook::pick_socket, 1, {0}, "Abnormal sensor error at nozzle 1 "},
      {"place, one nozzle", hook::place_socket, 1, {0}, "Abnormal sensor error at nozzle 1 "},
      {"pick, list [1, 0]", hook::pick_socket, 2, {1, 0}, "Abnormal sensor error at nozzle 2 "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    variant_rig rig({8, r.nozzles, 0});
    // The clamp output does not switch: its sensor stays in position while 1 is written.
    card_control_text(R"({"op":"output_held","channel":2,"on":true})");
    // Only nozzle 1 gets a chip, so in the row with two nozzles index 1 must be listed as failed
    // although the clamp error is raised as well.
    if (r.h == hook::pick_socket) head_test::chip_under(1);
    journal_clear();
    std::vector<int> failed{7};
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.text, [&] { run(*rig.head, r.h, r.list, failed); }));
    // Z up, the clamp switched off, and after a pick the empty nozzles listed and shut.
    EXPECT_EQ(rig.z_pulses(), 10000.0);
    const calls puts = head_test::calls_of("cmmDoPutOne");
    EXPECT_NE(std::find(puts.begin(), puts.end(), put(kClampOut, 0)), puts.end());
    if (r.nozzles == 2) {
      EXPECT_EQ(failed, (std::vector<int>{1}));
      EXPECT_EQ(calls(puts.end() - 2, puts.end()), shut(2));
    } else if (r.h == hook::place_socket) {
      // The marker survives because the place on this set does not touch the list, even when it
      // raises.
      EXPECT_EQ(failed, (std::vector<int>{7}));
    } else {
      EXPECT_TRUE(failed.empty());
    }
  }
}

// Z still goes down to 20 mm and back to 10 with no nozzle to work. The clamp is switched and read
// through the listed nozzles, so an empty list must leave it alone too.
TEST(variant_sequences, AnEmptyNozzleListLowersWaitsAndRaises) {
  variant_rig rig({110, 1, 0});
  distinct_option_times();
  struct row {
    int code;
    hook h;
    std::vector<int> failed_after;
  };
  for (const row& r : {row{110, hook::pick_slot, {}}, row{110, hook::pick_socket, {}}, row{111, hook::pick_slot, {}},
                       row{111, hook::pick_socket, {}}, row{110, hook::place_slot, {}},
                       row{110, hook::place_socket, {}}, row{111, hook::place_slot, {7}},
                       row{111, hook::place_socket, {7}}}) {
    SCOPED_TRACE(::testing::Message() << r.code << " hook " << static_cast<int>(r.h));
    machine_code_override(r.code);
    journal_clear();
    rig.clear_steps();
    std::vector<int> failed{7};
    EXPECT_NO_THROW(run(*rig.head, r.h, {}, failed));
    EXPECT_EQ(failed, r.failed_after);
    const calls s = rig.io_steps();
    // One descent and the raise after it; no nozzle output and no sensor.
    calls moves;
    // The pauses between the moves differ from sequence to sequence, so only the Z moves are
    // compared here.
    for (const auto& c : s)
      if (c.rfind("cmmSxMoveTo", 0) == 0) moves.push_back(c);
    EXPECT_EQ(moves, (calls{z_to(20, 0), z_to(10, 0)}));
    EXPECT_TRUE(head_test::calls_of("cmmDoPutOne").empty());
    EXPECT_TRUE(head_test::calls_of("cmmDiGetOne").empty());
  }
}

// A nozzle that counts its sensor questions and answers them from the test.
class counting_nozzle : public CKaNozzle_brellund {
 public:
  using CKaNozzle_brellund::CKaNozzle_brellund;
  // Being asked at all is what counts: on the simulated card a clamp wait must not happen, and any
  // question would show in the number.
  bool clamp_released() override {
    ++clamp_asked;
    return clamp_answer;
  }
  // Never holding a chip makes every nozzle asked by a pick end up in the failed list.
  bool is_sucked() override {
    ++vacuum_asked;
    return false;
  }
  std::atomic<int> clamp_asked{0};
  std::atomic<int> vacuum_asked{0};
  // False suits the pre-check, which raises only when a clamp still counts as in position; with
  // true, the socket sequences of set 111 would end in an exception.
  bool clamp_answer = false;
};

TEST(variant_sequences, OnTheSimulatedCardNothingPausesOrPollsButTheVacuumIsAsked) {
  variant_rig rig({110, 1, 0});
  rig.use_fake_card();
  ka_nozzle_list list;
  for (int i = 1; i <= 3; ++i) list.push_back(std::make_shared<counting_nozzle>("Nozzle" + std::to_string(i), nullptr));
  // A second head is built over the counting nozzles, because those of the rig's own head do not
  // count. It loads its configuration before the first run.
  CKaHead_brellund head(list);
  head.Conf_Load();
  for (int code : {110, 111}) {
    machine_code_override(code);
    for (hook h : {hook::pick_slot, hook::place_slot, hook::pick_socket, hook::place_socket}) {
      SCOPED_TRACE(::testing::Message() << code << " hook " << static_cast<int>(h));
      for (auto& n : list) {
        auto& c = static_cast<counting_nozzle&>(*n);
        c.clamp_asked = 0;
        c.vacuum_asked = 0;
      }
      rig.clear_steps();
      std::vector<int> failed;
      run(head, h, {0, 1, 2}, failed);
      // With no filter given, steps() still returns the pauses, so an empty result means that
      // nothing was waited for.
      EXPECT_TRUE(rig.steps({}).empty());
      for (auto& n : list) {
        auto& c = static_cast<counting_nozzle&>(*n);
        // Only the set-111 socket pre-check asks the clamps, once each.
        const bool precheck = code == 111 && h == hook::pick_socket ? true : code == 111 && h == hook::place_socket;
        EXPECT_EQ(c.clamp_asked, precheck ? 1 : 0) << n->name();
        EXPECT_EQ(c.vacuum_asked, is_pick(h) ? 1 : 0) << n->name();
      }
      if (is_pick(h)) EXPECT_EQ(failed, (std::vector<int>{0, 1, 2}));
    }
  }
}

// The exception leaves at the point of the move. The steps before it stay done, so the clamp
// output remains on, and the failed list still holds its 7 because it had not been cleared yet.
TEST(variant_sequences, ARefusedZMovePropagatesAtOnce) {
  variant_rig rig({110, 1, 0});
  std::vector<int> failed{7};
  // 60 mm is past the travel limit of 50.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Z is over limit: 60.000000 >= 50.000000",
                           [&] { rig.head->real_pick_from_slot(60.0, {0}, failed, 0); }));
  EXPECT_EQ(rig.io_steps(), (calls{put(kClampOut, 1), pause(500)}));
  EXPECT_EQ(rig.outputs_on(), (std::vector<int>{kClampOut}));
  EXPECT_EQ(failed, (std::vector<int>{7}));
}

// Code 8 must act like set 111: its pick from a slot writes nothing to the clamp, whereas the one
// of set 110 would begin with it. The lock is tested by a second thread that asks for it during
// the sequence and notes the length of the journal once it gets in.
TEST(variant_sequences, EntryPointsOnCode8RunTheSecondSetUnderTheHeadLock) {
  variant_rig rig({8, 1, 0});
  rig.place_z(5.0);
  head_test::chip_under(1);
  std::thread other;
  std::atomic<std::size_t> journal_at_entry{0};
  std::atomic<bool> started{false};
  auto recorder = rig.on_pause;
  rig.on_pause = [&](std::chrono::microseconds d, int pass) {
    recorder(d, pass);
    // Only the first pause may start the thread. Assigning to a std::thread that is still joinable
    // would end the program.
    if (started.exchange(true)) return;
    other = std::thread([&] { rig.head->with_lock([&] { journal_at_entry = journal_calls().size(); }); });
    // Gives the other thread time to reach the lock while the sequence is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  std::vector<int> result;
  rig.head->PickFromSlot(20.0, {0}, result);
  const std::size_t at_end = journal_calls().size();
  other.join();
  // If the lock were let go between steps, the thread could get in early and note a shorter
  // journal than the finished one.
  EXPECT_EQ(journal_at_entry.load(), at_end);
  EXPECT_TRUE(result.empty());
  // The second set's pick from a slot switches no clamp.
  for (const auto& call : head_test::calls_of("cmmDoPutOne")) EXPECT_NE(call.rfind("cmmDoPutOne(2,", 0), 0u) << call;

  rig.clear_steps();
  journal_clear();
  // Rearmed only after the join above, so that the second sequence can start a thread of its own
  // in the same variable.
  started = false;
  rig.head->PlaceToSocket(20.0, {0}, result);
  const std::size_t place_end = journal_calls().size();
  other.join();
  EXPECT_EQ(journal_at_entry.load(), place_end);
  const calls s = rig.io_steps();
  const auto first_put = std::find_if(s.begin(), s.end(), [](const std::string& c) { return c.rfind("cmmDoPutOne", 0) == 0; });
  ASSERT_NE(first_put, s.end());
  EXPECT_EQ(*first_put, put(kClampOut, 1));
  // The wait is read from the options because this test does not set the distinct times.
  EXPECT_EQ(*(first_put + 1), pause(static_cast<int>(options_get_motion_pp_place_wait_at_socket())));
}

}  // namespace
