// The head and homing actions through their entries (the script path), on a tq05a built on
// the card library stand-in: the moves in the journal, the nozzle numbers refused before
// anything moves, homing and the probe signal, and the nozzle sets of picks and places.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/act_head.h"
#include "api/def_action_api.h"
#include "core/head_probe_signal.h"
#include "engine/bnw_timer.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "machine_api_fixture.h"
#include "motion/mileage.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace machine_api_test;

namespace {

// Fixture for the tests that need a machine: SetUp builds one, the test calls the action functions
// directly, and the outcome is read from the head's coordinates and from the journal of card
// calls. The journal also keeps what earlier calls wrote, so a test that asks whether one call
// moved something clears it just before that call.
class head_actions : public built_on_card {
 protected:
  void SetUp() override { build(); }
  std::shared_ptr<CKaHead> head() { return ka_head(); }
};

TEST_F(head_actions, XytoRaisesZThenPutsTheCameraOverThePoint) {
  EXPECT_EQ(api_action_head_xyto(opt("100"), opt("50")), kNull);
  // first_z_move() gives -1 when the journal holds no z move, and -1 would pass the "less than"
  // check below, so a missing z move has to stop the test here.
  ASSERT_GE(first_z_move(), 0);
  EXPECT_LT(first_z_move(), first_xy_move());
  EXPECT_TRUE(near(head()->get_x(), 100));
  EXPECT_TRUE(near(head()->get_y(), 50));
  // xyto leaves the head at z 3.0; the dock test expects the same height.
  EXPECT_TRUE(near(head()->get_z(), 3.0));
  // Texts without a leading number read 0.
  EXPECT_EQ(api_action_head_xyto(opt("abc"), opt("")), kNull);
  // The head stood at (100, 50), so reading 0 here shows a real move to the origin and not a start
  // value.
  EXPECT_TRUE(near(head()->get_x(), 0));
  EXPECT_TRUE(near(head()->get_y(), 0));

  // The two moves above are still in the journal and would make moved() true. With both fields
  // absent the text names x, so x is checked before y.
  head_test::journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need x.", [] { api_action_head_xyto(none, none); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need y.", [] { api_action_head_xyto(opt("1"), none); }));
  EXPECT_FALSE(moved());
}

TEST_F(head_actions, NtoPutsTheNumberedNozzleOverThePointByItsOffset) {
  const auto nozzles = ka_nozzles();
  ASSERT_EQ(nozzles.size(), 4u);
  // The offset is subtracted from the point: for (100, 50), offset (1, 2) gives (99, 48) and
  // offset (10, 20) gives (90, 30).
  nozzles[0]->offset_slot().set_org(ka_point_t(1, 2, 0));
  nozzles[1]->offset_slot().set_org(ka_point_t(10, 20, 0));
  struct {
    const char* n;
    // Nozzle numbers count from 0 here. "" and "abc" read as 0 and so use the first offset, while
    // "1.9" is cut to 1 and uses the second.
    double x, y;
  } cases[] = {{"1", 90, 30}, {"", 99, 48}, {"abc", 99, 48}, {"1.9", 90, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Back to the origin first: two neighbouring cases share the target (99, 48), and the second
    // would pass without moving. The journal is cleared after this call because xyto may write a z
    // move of its own.
    api_action_head_xyto(opt("0"), opt("0"));
    head_test::journal_clear();
    EXPECT_EQ(api_action_head_nto(opt("100"), opt("50"), opt(c.n)), kNull);
    EXPECT_TRUE(near(head()->get_x(), c.x));
    EXPECT_TRUE(near(head()->get_y(), c.y));
    // Unlike xyto, nto writes no z move here; the head keeps the height xyto gave it.
    EXPECT_EQ(first_z_move(), -1);
  }
  // With four nozzles the valid numbers are 0 to 3, so 4 is the first one past the end. The last
  // text does not fit a 32-bit int, yet it gets the same refusal and not a conversion error.
  for (const char* n : {"4", "-1", "99999999999"}) {
    SCOPED_TRACE(n);
    head_test::journal_clear();
    EXPECT_TRUE(expect_botex(BE_GENERIC, "abnormal nozzle number.",
                             [&] { api_action_head_nto(opt("100"), opt("50"), opt(n)); }));
    EXPECT_FALSE(moved());
  }
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need n.", [] { api_action_head_nto(opt("1"), opt("2"), none); }));
}

TEST_F(head_actions, ZtoMovesZAndPassesTheHeadsLimitText) {
  EXPECT_EQ(api_action_head_zto(opt("5")), kNull);
  EXPECT_TRUE(near(head()->get_z(), 5));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need z.", [] { api_action_head_zto(none); }));
  // Every ordering comparison with nan is false, so a plain "z is at least the limit" test would
  // let it through. The head must refuse it explicitly.
  const raised r = catch_botex([] { api_action_head_zto(opt("nan")); });
  EXPECT_TRUE(r.thrown);
  // rfind from position 0 is a prefix test: the limit's own value follows the text and is left
  // open.
  EXPECT_EQ(r.info.rfind("Z is over limit: nan >= ", 0), 0u) << r.info;
}

TEST_F(head_actions, ParkingMovesOverTheConfiguredPositions) {
  // The positions are set after the machine was built and still take effect, so the actions read
  // the configuration when they are called.
  machine_conf.dock_position = "10 20 5";
  machine_conf.maintenance_position = "30 40 0";
  EXPECT_EQ(api_action_home_dock(), kTrue);
  EXPECT_TRUE(near(head()->get_x(), 10));
  EXPECT_TRUE(near(head()->get_y(), 20));
  EXPECT_TRUE(near(head()->get_z(), 3.0));  // the position's z is not used
  // Moves off the dock so that the next dock call has to travel again. home_dock and head_dock
  // reach the same point but answer differently, kTrue against kNull.
  api_action_head_xyto(opt("0"), opt("0"));
  EXPECT_EQ(api_action_head_dock(), kNull);
  EXPECT_TRUE(near(head()->get_x(), 10));
  EXPECT_TRUE(near(head()->get_y(), 20));
  EXPECT_EQ(api_action_head_maintenance(), kNull);
  EXPECT_TRUE(near(head()->get_x(), 30));
  EXPECT_TRUE(near(head()->get_y(), 40));

  // A position needs three numbers, even though parking ignores the third. With two, both entries
  // refuse before the head moves.
  machine_conf.dock_position = "1 2";
  head_test::journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "unexpected position conf", [] { api_action_home_dock(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "unexpected position conf", [] { api_action_head_dock(); }));
  EXPECT_FALSE(moved());
}

TEST_F(head_actions, HomeProbeClearsTheProbeClockButNotAnUnsafeMachine) {
  // Starts from a value other than 0, or a probe that left the clock alone would pass.
  auto_probe_clock.store(5'000'000'000);
  EXPECT_EQ(api_action_home_probe(), kTrue);
  EXPECT_EQ(auto_probe_clock.load(), 0);

  // The safety watch sees a servo alarm; the alarm goes, the machine stays unsafe.
  start_machine_safe_update();
  head_test::card_flag("servo_alarm.0", true);
  // The watch notices the alarm in its own time. Stopping it before it has seen the alarm would
  // leave the machine marked safe.
  EXPECT_TRUE(eventually([] { return !motion_machine_safe_p(); }));
  // Stopped before the alarm is lifted, so the watch cannot react to the alarm going away and the
  // unsafe mark is tested against home_probe alone.
  stop_machine_safe_update();
  head_test::card_flag("servo_alarm.0", false);
  // The probe still answers kTrue on an unsafe machine; that the mark survived shows only in the
  // refused move that follows.
  EXPECT_EQ(api_action_home_probe(), kTrue);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is NOT in safe condition; Please redo probe/home.",
                           [] { api_action_head_xyto(opt("1"), opt("1")); }));
}

TEST_F(head_actions, HeadProbeFiresItsSignalOnceOnAnIoWorker) {
  std::atomic<int> fired{0};
  std::mutex mutex;
  std::thread::id where;
  // Declared after the variables the slot captures, so it is destroyed first and the slot is
  // disconnected before they go.
  boost::signals2::scoped_connection c = head_probe_signal.connect([&] {
    std::lock_guard<std::mutex> lock(mutex);
    where = std::this_thread::get_id();
    // Counted after the thread id is stored, so once the test sees 1 the id is there to compare.
    ++fired;
  });
  EXPECT_EQ(api_action_head_probe(), kNull);
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
  // eventually() returns at the first firing; this pause gives a second one time to show up.
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(50)));
  EXPECT_EQ(fired.load(), 1);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_TRUE(head_test::journal_calls().empty());
}

// Picks and places: the nozzle sets as the field gives them, the result sets as the head
// hands them back, the refusals before anything moves.
TEST_F(head_actions, PickAndPlaceNozzleSets) {
  using entry_t = std::function<std::string(const opt&, const opt&)>;
  const entry_t pick_slot = [](const opt& z, const opt& n) { return api_action_head_pick_from_slot(z, n); };
  const entry_t pick_socket = [](const opt& z, const opt& n) { return api_action_head_pick_from_socket(z, n); };
  const entry_t place_socket = [](const opt& z, const opt& n) { return api_action_head_place_to_socket(z, n); };
  // Two ways of counting meet in a case: chips counts nozzles from 1, while the nozzles field and
  // the payload count from 0. Chips {1, 3} therefore sit under the nozzles asked for as [0,2].
  struct pp_case {
    const char* what;
    entry_t entry;
    opt z, nozzles;
    std::vector<int> chips;  // nozzles (1 to 4) with a chip under them
    std::string reply;       // the envelope, or the error's text
    bool error = false;
    bool standard = false;   // the error is a standard exception
  };
  // A pick answers with the nozzles that hold no chip afterwards: for [0,2] with a chip under the
  // first nozzle alone, the payload is [2]. When none is left over, the reply is kNull and not an
  // empty list. The last case has both fields bad and shows that z is checked first.
  const pp_case cases[] = {
      {"no nozzles: Nozzle1 alone", pick_slot, opt("5"), none, {}, R"({"ack":0,"payload":[0]})"},
      {"no nozzles, Nozzle1 holds", pick_slot, opt("5"), none, {1}, kNull},
      {"both hold", pick_slot, opt("5"), opt("[0,2]"), {1, 3}, kNull},
      {"only Nozzle1 holds", pick_slot, opt("5"), opt("[0,2]"), {1}, R"({"ack":0,"payload":[2]})"},
      {"object in key order", pick_socket, opt("5"), opt(R"({"b":3,"a":1})"), {}, R"({"ack":0,"payload":[1,3]})"},
      {"real cut", pick_slot, opt("5"), opt("[1.9]"), {}, R"({"ack":0,"payload":[1]})"},
      {"true", pick_slot, opt("5"), opt("[true]"), {}, R"({"ack":0,"payload":[1]})"},
      {"bare number: empty set", pick_slot, opt("5"), opt("1"), {}, kNull},
      {"not json: empty set", pick_slot, opt("5"), opt("not json"), {}, kNull},
      {"place", place_socket, opt("5"), opt("[0,1]"), {}, kNull},
      {"string element", pick_slot, opt("5"), opt(R"(["1"])"), {}, "Value is not convertible to Int.", true, true},
      {"past the nozzles", pick_slot, opt("5"), opt("[7]"), {}, "abnormal nozzle number.", true},
      {"negative", place_socket, opt("5"), opt("[0,-1]"), {}, "abnormal nozzle number.", true},
      {"no z before bad nozzles", pick_slot, none, opt(R"(["x"])"), {}, "need z.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sensors and air are reset before the case sets its own chips, or a chip from the case before
    // would change the payload.
    for (int n = 1; n <= 4; ++n) head_test::chip_under(n, false);
    for (const auto& nozzle : ka_nozzles()) nozzle->shut();
    for (int n : c.chips) head_test::chip_under(n);
    head_test::journal_clear();
    log_capture log;
    if (!c.error) {
      EXPECT_EQ(c.entry(c.z, c.nozzles), c.reply);
      continue;
    }
    // One refusal is a standard exception and not a BOTEX error, so the kind of exception is
    // caught and compared along with its text.
    const thrown_any t = catch_any([&] { c.entry(c.z, c.nozzles); });
    EXPECT_TRUE(t.thrown);
    EXPECT_EQ(t.botex, !c.standard);
    EXPECT_EQ(t.text, c.reply);
    // For [0,-1] this also shows that the whole set is checked first: the valid nozzle 0 is not
    // served before -1 is refused.
    EXPECT_FALSE(moved());
  }
}

TEST_F(head_actions, NotJsonIsLoggedAndAutomaticModeEmptiesTheResult) {
  {
    log_capture log;
    EXPECT_EQ(api_action_head_pick_from_slot(opt("5"), opt("not json")), kNull);
    // The caller gets the same kNull as for a set that was fully served, so the log line is what
    // tells bad input apart.
    EXPECT_GE(head_test::count_at(log, klog::fatal, "bad json: "), 1);
  }
  // No chip was put under a nozzle here, which in the table above puts the nozzle into the
  // payload; with this mode on the answer is kNull instead.
  machine_conf.automatic_pick_place_mode = 1;
  EXPECT_EQ(api_action_head_pick_from_slot(opt("5"), opt("[0,1]")), kNull);
}

TEST_F(head_actions, DoorOpenRefusesThePlaceToASocketOnly) {
  head_test::card_flag("door_open", true);
  // The door state follows the card flag with a delay; calling the action at once could still find
  // the door closed.
  EXPECT_TRUE(eventually([] { return !machine_door_ensured(); }));
  head_test::journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Security door is not ready.",
                           [] { api_action_head_place_to_socket(opt("5"), opt("[0]")); }));
  EXPECT_FALSE(moved());
  EXPECT_EQ(api_action_head_place_to_slot(opt("5"), opt("[0]")), kNull);
  // kNull alone could also mean an empty set, so a z move is required as proof that the place to
  // the slot ran with the door open.
  EXPECT_GE(first_z_move(), 0);
}

TEST_F(head_actions, ACylinderStuckUpFailsTheSequence) {
  head_test::force_input(nozzle_channel(1, "cylinder_sensor_i"), "1");
  head_test::chip_under(1);
  // The two error texts differ by the blank after the number, which the slot pick has and the
  // socket pick lacks.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Abnormal sensor error at nozzle 1 ",
                           [] { api_action_head_pick_from_slot(opt("5"), none); }));
  ka_nozzles()[0]->shut();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Abnormal sensor error at nozzle 1",
                           [] { api_action_head_pick_from_socket(opt("5"), none); }));
}

// Before the machine exists: the field checks, then "n/a"; the probe signal needs no part.
TEST(head_actions_without_machine, RefuseWithNotAvailable) {
  // Sets up the environment without building a machine, which is why this test does not use the
  // fixture.
  machine_test::machine_env env;
  // The field check comes before the machine check: with both at fault the missing field is
  // reported.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need x.", [] { api_action_head_xyto(none, none); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_head_xyto(opt("1"), opt("1")); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_head_nto(opt("1"), opt("1"), opt("0")); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_head_zto(opt("1")); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_home_probe(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_home_dock(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_head_pick_from_slot(opt("1"), none); }));
  EXPECT_EQ(api_action_head_probe(), kNull);
}

}  // namespace
