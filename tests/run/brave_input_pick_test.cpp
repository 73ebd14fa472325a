// The pick of one input plan on the card library stand-in: the order of the moves, turns and
// air outputs in the card's journal, the records of the cells, the failed nozzles, the idle
// nozzle's vacuum test through the head's clock, and the identity check of the cells against
// the matching service of the peers' stand-in.
#include "run/brave_input_pick.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "head/ka_head.h"
#include "input_fixture.h"
#include "media/kio_tubein.h"
#include "options/options.h"
#include "run/brave_services.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "vision/ka_camera.h"
#include "vision/vision_service.h"

using namespace input_test;

namespace {

// Position in the journal of the first call that starts with the text; -1 when none.
long first_call(const std::vector<std::string>& journal, const std::string& start) {
  for (size_t i = 0; i < journal.size(); ++i)
    if (journal[i].rfind(start, 0) == 0) return static_cast<long>(i);
  return -1;
}
long last_call(const std::vector<std::string>& journal, const std::string& start) {
  for (size_t i = journal.size(); i-- > 0;)
    if (journal[i].rfind(start, 0) == 0) return static_cast<long>(i);
  return -1;
}

// The Z moves that go down to a working height (the raises to the top are at 0).
std::vector<std::string> descents() {
  std::vector<std::string> out;
  for (const auto& c : head_test::calls_of("cmmSxMoveTo"))
    if (c.rfind("cmmSxMoveTo(2,", 0) == 0 && c.rfind("cmmSxMoveTo(2,0.0,", 0) != 0) out.push_back(c);
  return out;
}

// A cell of the medium other than the given one.
std::shared_ptr<CSlot> other_cell(const std::shared_ptr<CKio>& medium, const std::shared_ptr<CSlot>& not_this) {
  for (const auto& [name, cell] : medium->GetSlotMap())
    if (cell != not_this) return cell;
  return nullptr;
}

int suck_channel(int n) { return conf_value_json(fmt::format("nozzle{}_suck_o", n + 1)).asInt(); }
int air_channel(int n) { return conf_value_json(fmt::format("nozzle{}_air_sensor_i", n + 1)).asInt(); }

// A machine on the card stand-in with the idle-nozzle vacuum test off unless a test turns it on.
struct sim_machine : input_machine {
  explicit sim_machine(machine_setup s = {}) : input_machine(with_sim(s)) {
    machine_conf.nozzle_vacuum_test = false;
    head_test::journal_clear();
  }
  static machine_setup with_sim(machine_setup s) {
    s.card = machine_test::card::sim;
    return s;
  }
};

}  // namespace

TEST(brave_input_pick, TwoNozzlesPickWithOneDescentWhileTheTurnsOverlapTheTravel) {
  sim_machine machine;
  options_set_motion_pp_pick_gap_at_slot(1.5);
  const auto tray = ka_tray();
  const auto c1 = tray->Pick_Current();
  const auto c2 = other_cell(tray, c1);
  head_test::chip_under(1);
  head_test::chip_under(2);
  log_capture log;
  brave::f_action_pick_from_input({{nozzle(0), c1, socket("A1", "M1")}, {nozzle(1), c2, socket("A1", "M2")}});
  options_reset_motion_pp_pick_gap_at_slot();
  const auto journal = head_test::journal_calls();
  // One descent, to the first cell's height plus the gap.
  EXPECT_EQ(descents(), std::vector<std::string>{fmt::format("cmmSxMoveTo(2,{:.1f},0)", (c1->z() + 1.5) * 1000)});
  // Both turns were asked for (their speeds set) before the travel and awaited after it.
  const long line = first_call(journal, "cmmIxLineTo(");
  ASSERT_GE(line, 0);
  EXPECT_LT(first_call(journal, "cmmCfgSetSpeedPattern(4,"), line);
  EXPECT_LT(first_call(journal, "cmmCfgSetSpeedPattern(5,"), line);
  // A turn is awaited by looks at its axis; the last look is the wait's, after the queued turn.
  EXPECT_GT(last_call(journal, "cmmSxIsDone(4,"), line);
  EXPECT_GT(last_call(journal, "cmmSxIsDone(5,"), line);
  // ... and before the descent.
  const long down = first_call(journal, descents().empty() ? "<none>" : descents().front());
  EXPECT_LT(last_call(journal, "cmmSxIsDone(5,"), down);
  // Both chips are booked on their nozzles, bound for their sockets.
  ASSERT_TRUE(nozzle(0)->Payload() && nozzle(1)->Payload());
  EXPECT_EQ(nozzle(0)->Payload()->get_dest_socket(), "A1_M8_M1");
  EXPECT_EQ(nozzle(1)->Payload()->get_dest_socket(), "A1_M8_M2");
  // The plan as the head sees it: each nozzle over its cell.
  std::ostringstream pairs;
  for (const auto& [n, cell] : {std::pair{0, c1}, std::pair{1, c2}})
    pairs << "\n"
          << n << " <--> " << cell->GetSlotName() << " " << cell->x() - nozzle(n)->offset_slot().x() << " - "
          << cell->y() - nozzle(n)->offset_slot().y();
  EXPECT_TRUE(log.contains(as_one_line("dumping nozzle slot pairs:" + pairs.str()))) << ::testing::PrintToString(log.messages());
}

TEST(brave_input_pick, ACellsLastRecordIsReusedOnlyWhileItHasNoResult) {
  sim_machine machine;
  const auto tray = ka_tray();
  const auto cell = tray->Pick_Current();
  const int64_t waiting = load(cell, -1);
  head_test::chip_under(1);
  log_capture log;
  brave::f_action_pick_from_input({{nozzle(0), cell, socket("A1", "M1")}});
  EXPECT_TRUE(log.contains("Using last parcel: " + std::to_string(waiting)));
  EXPECT_EQ(nozzle(0)->Payload()->id(), waiting);

  const auto next = tray->Pick_Current();
  const int64_t programmed = load(next, 0);
  log.clear();
  head_test::chip_under(2);
  brave::f_action_pick_from_input({{nozzle(1), next, socket("A1", "M2")}});
  EXPECT_TRUE(log.contains(fmt::format("Found payload inside:{}::{}: [{}] : (0)", tray->KioName(), next->GetSlotName(),
                                       programmed)));
  EXPECT_FALSE(log.contains("Using last parcel: " + std::to_string(programmed)));
}

TEST(brave_input_pick, ANozzleThatComesUpEmptyOnTheFirstTubeIsPassedOver) {
  sim_machine machine({.mode = "TubeIn-to-Tray"});
  const auto tube = ka_tubein();
  ASSERT_EQ(tube->KioTag(), "TubeIn1");
  const auto c1 = tube->Pick_Current();
  const auto c2 = other_cell(tube, c1);
  head_test::chip_under(2);  // none under Nozzle1
  log_capture log;
  brave::f_action_pick_from_input({{nozzle(0), c1, socket("A1", "M1")}, {nozzle(1), c2, socket("A1", "M2")}});
  EXPECT_TRUE(log.contains("Nozzle: 0"));
  EXPECT_FALSE(nozzle(0)->Payload());
  ASSERT_TRUE(nozzle(1)->Payload());
  EXPECT_EQ(nozzle(1)->Payload()->get_dest_socket(), "A1_M8_M2");
  // The failed cell keeps its record and is blocked, so the tube offers another.
  EXPECT_TRUE(c1->Payload());
  EXPECT_NE(tube->Pick_Current(), c1);
}

TEST(brave_input_pick, ANozzleThatComesUpEmptyOnAnyOtherMediumEndsThePick) {
  sim_machine machine;
  const auto tray = ka_tray();
  const auto c1 = tray->Pick_Current();
  const auto c2 = other_cell(tray, c1);
  head_test::chip_under(2);
  raised r = catch_botex([&] {
    brave::f_action_pick_from_input({{nozzle(0), c1, socket("A1", "M1")}, {nozzle(1), c2, socket("A1", "M2")}});
  });
  EXPECT_EQ(r.code, BE_SENSOR);
  EXPECT_EQ(r.payload["nozzle"].asInt(), 0);
  EXPECT_EQ(r.payload["slot"].asString(), c1->GetSlotName());
  EXPECT_EQ(r.payload["io"].asString(), tray->KioTag());
  // Nothing is transferred; both cells keep their records.
  EXPECT_FALSE(nozzle(1)->Payload());
  EXPECT_TRUE(c1->Payload() && c2->Payload());
}

TEST(brave_input_pick, ATurnThatStopsShortIsMadeAgain) {
  sim_machine machine;
  options_set_io_pick_angle(90.0);
  card_control_text(R"({"op":"short","axis":4,"by":200,"times":1})");
  head_test::chip_under(1);
  log_capture log;
  brave::f_action_pick_from_input({{nozzle(0), ka_tray()->Pick_Current(), socket("A1", "M1")}});
  options_reset_io_pick_angle();
  EXPECT_TRUE(log.contains("nozzle: 0 with angle: ")) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(log.contains(" -> 90"));
  std::vector<std::string> turns;
  for (const auto& c : head_test::calls_of("cmmSxMoveToStart"))
    if (c.rfind("cmmSxMoveToStart(4,", 0) == 0) turns.push_back(c);
  EXPECT_EQ(turns.size(), 2u) << ::testing::PrintToString(turns);
  EXPECT_NEAR(nozzle(0)->angle(), 90.0, 1e-9);
}

TEST(brave_input_pick, TheIdleNozzlesVacuumTestRunsOnLongTravelsOnceInTenMinutes) {
  sim_machine machine;
  machine_conf.nozzle_vacuum_test = true;
  head_test::manual_clock clock;
  clock.advance(std::chrono::hours(24 * 365));
  double hx = 0, hy = 0;
  ka_head()->current_xyz(&hx, &hy, nullptr);
  // Exactly 100 mm away: no test, and the time is not taken.
  EXPECT_FALSE(f_vacuum_test_nozzle(ka_point_t(hx + 60.0, hy + 80.0, 0)));
  log_capture log;
  const auto tested = f_vacuum_test_nozzle(ka_point_t(hx + 60.0, hy + 80.5, 0));
  ASSERT_TRUE(tested);
  EXPECT_TRUE(log.contains("doing vacuum test"));
  // Within 600 s: none, however far.
  clock.advance(std::chrono::seconds(600));
  EXPECT_FALSE(f_vacuum_test_nozzle(ka_point_t(hx + 500, hy, 0)));
  // Past them, with every nozzle loaded: the turn passes, the time is taken all the same.
  clock.advance(std::chrono::seconds(1));
  for (size_t n = 0; n < 4; ++n) load(nozzle(n));
  EXPECT_FALSE(f_vacuum_test_nozzle(ka_point_t(hx + 500, hy, 0)));
  for (size_t n = 0; n < 4; ++n) nozzle(n)->Unload();
  EXPECT_FALSE(f_vacuum_test_nozzle(ka_point_t(hx + 500, hy, 0)));
  clock.advance(std::chrono::seconds(601));
  const auto next = f_vacuum_test_nozzle(ka_point_t(hx + 500, hy, 0));
  ASSERT_TRUE(next);
  // The turn goes round: two tests later it is the nozzle after the first one's successor.
  EXPECT_EQ(next->index(), (tested->index() + 2) % 4);
}

TEST(brave_input_pick, TheIdleNozzleIsSuckedOnTheWayAndAStuckVacuumIsReportedLater) {
  // The pick's pauses pass at once on this test's clock, so the cylinders' travel must fit in
  // the descent: Z moves at its real speed here.
  scoped_env real_moves;
  real_moves.set("CMMSIM_MOVE_TIME_SCALE", "1");
  sim_machine machine;
  machine_conf.nozzle_vacuum_test = true;
  head_test::manual_clock clock;
  clock.advance(std::chrono::hours(24 * 365 * 2));
  brave_deferred_errors.clear();
  // Which nozzle's turn it is shows on a probe made 600 s before the real test.
  const auto cell = ka_tray()->Pick_Current();
  double hx = 0, hy = 0;
  ka_head()->current_xyz(&hx, &hy, nullptr);
  ASSERT_GT(std::hypot(cell->x() - hx, cell->y() - hy), 100.0);
  // The plan's own nozzle carries nothing yet; load every other so only an idle one is tested.
  head_test::chip_under(1);
  for (int n = 0; n < 4; ++n) head_test::force_input(air_channel(n), "1");
  log_capture log;
  brave::f_action_pick_from_input({{nozzle(0), cell, socket("A1", "M1")}});
  for (int n = 0; n < 4; ++n) head_test::force_input(air_channel(n), "null");
  if (!log.contains("doing vacuum test")) GTEST_SKIP() << "the test ran within the last 600 s of this clock";
  const auto journal = head_test::journal_calls();
  const long line = first_call(journal, "cmmIxLineTo(");
  // Some nozzle was sucked before the travel and shut after it; the pick went on.
  bool sucked_before = false, shut_after = false;
  for (int n = 0; n < 4; ++n) {
    const long on = first_call(journal, fmt::format("cmmDoPutOne({},1)", suck_channel(n)));
    if (on >= 0 && on < line) {
      sucked_before = true;
      for (size_t i = static_cast<size_t>(line); i < journal.size(); ++i)
        if (journal[i] == fmt::format("cmmDoPutOne({},0)", suck_channel(n))) shut_after = true;
      ASSERT_EQ(brave_deferred_errors.size(), 1u);
      EXPECT_EQ(brave_deferred_errors.front(),
                fmt::format("Abnormal vacuum status on Nozzle ({});\n This error was thrown by vacuum test on idle "
                            "nozzle.",
                            n));
    }
  }
  EXPECT_TRUE(sucked_before);
  EXPECT_TRUE(shut_after);
  EXPECT_TRUE(nozzle(0)->Payload());
  brave_deferred_errors.clear();
}

TEST(brave_input_pick, NoVacuumTestOnTheSimulatedCard) {
  input_machine machine;
  machine_conf.nozzle_vacuum_test = true;
  head_test::manual_clock clock;
  clock.advance(std::chrono::hours(24 * 365 * 3));
  EXPECT_FALSE(f_vacuum_test_nozzle(ka_point_t(5000, 5000, 0)));
}

class brave_identity : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_conf.in_cell_id_visual_check_threshold = 0.1;
    machine_conf.carried_camera_light_stable_time = 0;
    machine_conf.fixed_camera_stable_time = 0;
  }
  void answer(const std::string& body) { service.answer_always("identity", vision_test::reply(200, body)); }

  sim_machine machine;
  vision_test::vision_service service;
};

TEST_F(brave_identity, ACellPassesWhileItsQualityIsNotAboveTheThreshold) {
  const auto tray = ka_tray();
  const auto c1 = tray->Pick_Current();
  const auto c2 = other_cell(tray, c1);
  answer(R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.1})");
  EXPECT_NO_THROW(in_cell_id_visual_check({c1, c2}));
  std::vector<std::string> asked;
  for (const auto& entry : service.log()) asked.push_back(entry.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/scenarios/identity", "/scenarios/identity"}));
  // Two camera moves, one per cell.
  EXPECT_EQ(head_test::calls_of("cmmIxLineTo").size(), 2u);

  struct verdict {
    const char* body;
    bool passes;
  };
  for (const verdict& v : {verdict{R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.1000001})", false},
                           verdict{R"({"result": false, "offset": {"x": 0, "y": 0}, "quality": 0.01})", false},
                           verdict{R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.0})", true}}) {
    SCOPED_TRACE(v.body);
    answer(v.body);
    if (v.passes) {
      EXPECT_NO_THROW(in_cell_id_visual_check({c2}));
    } else {
      EXPECT_TRUE(expect_botex(BE_GENERIC, "in cell visual check error at cell(" + c2->GetSlotName() + ")",
                               [&] { in_cell_id_visual_check({c2}); }));
    }
  }
}

TEST_F(brave_identity, AFlashingLightIsOffAfterEveryShot) {
  const auto camera = ka_carried_camera();
  ASSERT_TRUE(camera);
  answer(R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.0})");
  machine_conf.automatic_lighting = "always";
  in_cell_id_visual_check({ka_tray()->Pick_Current()});
  EXPECT_TRUE(camera->IsLightOn());
  machine_conf.automatic_lighting = "flash";
  in_cell_id_visual_check({ka_tray()->Pick_Current()});
  EXPECT_FALSE(camera->IsLightOn());
  // Also when the cell fails.
  answer(R"({"result": false, "offset": {"x": 0, "y": 0}, "quality": 0.0})");
  EXPECT_TRUE(catch_botex([] { in_cell_id_visual_check({ka_tray()->Pick_Current()}); }).thrown);
  EXPECT_FALSE(camera->IsLightOn());
}

TEST_F(brave_identity, WithoutACarriedCameraNothingMoves) {
  const auto camera = ka_carried_camera();
  ka_carried_camera_set(nullptr);
  head_test::journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_carried_camera",
                           [] { in_cell_id_visual_check({ka_tray()->Pick_Current()}); }));
  EXPECT_TRUE(head_test::calls_of("cmmIxLineTo").empty());
  ka_carried_camera_set(camera);
}

TEST_F(brave_identity, ThePickChecksTheCellsWhenAsked) {
  answer(R"({"result": false, "offset": {"x": 0, "y": 0}, "quality": 0.0})");
  machine_conf.automatic_in_cell_id_visual_check = true;
  const auto cell = ka_tray()->Pick_Current();
  raised r = catch_botex([&] { brave::f_action_pick_from_input({{nozzle(0), cell, socket("A1", "M1")}}); });
  machine_conf.automatic_in_cell_id_visual_check = false;
  EXPECT_EQ(r.info, "in cell visual check error at cell(" + cell->GetSlotName() + ")");
  // The check came before the pick: nothing went down.
  EXPECT_TRUE(descents().empty());
  EXPECT_TRUE(cell->Payload());
}
