// The placing of one carried chip into its output or NG place: the place angle's correction of
// the chip's offset (a pure table), the limit and the correction on a built machine, the
// booking of a placed chip, and, on the card library stand-in, the turns before the travel and
// the vacuum checks around the place.
#include "run/brave_output_stage.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/bnw_texts.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "output_place_fixture.h"
#include "records/bnw_counter.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "run/brave_output_discard.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"
#include "support/wait.h"

using namespace input_test;
using namespace output_test;

namespace {

// The stored row of a chip: sink, out nozzle, place time ("<no row>" when none).
std::vector<std::string> placed_row(int64_t id) {
  // Pending changes are written out first, since the query below reads the database and not the
  // records in memory.
  parcel_persist_all();
  const auto rows =
      sqlite_rows(db_s_handle(), fmt::format("SELECT sink, out_nid, place_at FROM parcel WHERE rowid = {}", id));
  // The marker gives a vector of one entry, so callers assert a size of 3 before they index the
  // columns.
  return rows.empty() ? std::vector<std::string>{"<no row>"} : rows[0];
}

int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(head_utc_now()).time_since_epoch().count();
}

// Every nozzle straight over the head's point, so the head's position is the target itself.
void nozzles_centred() {
  for (const auto& n : ka_nozzles()) n->offset_slot().set_org(0, 0, 0);
}

// A chip of that code on the nozzle, sitting `ox`, `oy` off the nozzle's centre.
int64_t carry_with_offset(size_t n, int32_t code, double ox, double oy) {
  const int64_t id = load(nozzle(n), code, "A1_M8_M1");
  // The offset goes onto the record rather than the nozzle. The returned id lets a test read that
  // record after the chip has left the nozzle.
  CParcel(id).set_offset(ka_point_t(ox, oy, 0));
  return id;
}

class output_place : public ::testing::Test {
 protected:
  // Runs after both members are built, so these settings overrule whatever the machine's set-up
  // chose. Each test starts with the correction on and without the check after the place.
  void SetUp() override {
    machine_conf.automatic_pick_place_mode = 0;
    machine_conf.nozzle_check_after_place_at_slot = false;
    machine_conf.automatic_output_correction = true;
    nozzles_centred();
  }

  // The machine comes first because the media are put into it, and it is destroyed last for the
  // same reason.
  input_machine machine;
  placing_media media;
};

}  // namespace

TEST(output_angle, TheRuleAndTheTurnOfTheOffset) {
  struct row {
    double angle;
    // The angle cut to a whole number and brought into 0..359.
    int a;
    // The turn in steps of 90. It changes at 10, 100, 190 and 280 and not at the quarters
    // themselves, so 9.9 gives 0 while 10 already gives -90.
    int theta;
    double x, y;  // the offset (1, 2) turned
  };
  // For -9.9 the cut gives -9, adding 360 gives 351, and that is past 280, so the turn is -360 and
  // the offset stays (1, 2). For 185 the turn is -180 and both signs flip.
  const std::vector<row> table = {
      {0, 0, 0, 1, 2},          {9.9, 9, 0, 1, 2},         {359.9, 359, -360, 1, 2}, {-360, 0, 0, 1, 2},
      {10, 10, -90, -2, 1},     {90, 90, -90, -2, 1},      {100, 100, -180, -1, -2}, {185, 185, -180, -1, -2},
      {190, 190, -270, 2, -1},  {-90, 270, -270, 2, -1},   {280, 280, -360, 1, 2},   {720, 0, 0, 1, 2},
      {-9.9, 351, -360, 1, 2},       {-370, 350, -360, 1, 2},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.angle);
    const output_angle_t got = output_angle_rule(r.angle);
    EXPECT_EQ(got.a, r.a);
    EXPECT_EQ(got.theta, r.theta);
    // A negative theta turns the offset counterclockwise: with -90 the point (1, 2) becomes (-2,
    // 1).
    const auto turned = output_rotate_offset(1, 2, got.theta);
    EXPECT_NEAR(turned[0], r.x, 1e-12);
    EXPECT_NEAR(turned[1], r.y, 1e-12);
  }
  // The trace as the placing logs it: the truncated angle, the two steps into 0..359, the row.
  const output_angle_t minus = output_angle_rule(-90.7);
  // The cut goes toward zero, so -90.7 becomes -90 and not -91; the first step then adds 360 to
  // give 270.
  EXPECT_EQ(minus.truncated, -90);
  EXPECT_EQ(minus.trace, (std::vector<std::string>{"angle (0)-90", "angle (1)270", "angle (2)270", "angle /270/270"}));
  // 725 is not negative, so the first step leaves it and the second takes it down to 5. The last
  // entry holds the turn without its sign, then the angle: 0 and 5 here, 270 and 270 above.
  EXPECT_EQ(output_angle_rule(725).trace,
            (std::vector<std::string>{"angle (0)725", "angle (1)725", "angle (2)5", "angle /0/5"}));
  // No int holds these: refused, not truncated.
  for (const double bad : {std::nan(""), 1e12, -1e12, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    // The refusal has to come before the conversion, because C++ leaves converting such a double
    // to int undefined.
    EXPECT_TRUE(expect_botex(BE_GENERIC, "bad arguments.", [&] { output_angle_rule(bad); }));
  }
}

TEST_F(output_place, TheLimitHoldsWithOrWithoutCorrectionAndDropsTheOffset) {
  const auto head = ka_head();
  // The limit guards the chip's offset itself, so switching the correction off must not switch the
  // limit off.
  for (const bool correction : {true, false}) {
    SCOPED_TRACE(correction);
    machine_conf.automatic_output_correction = correction;
    // Exactly at the limit: placed.
    const int64_t at_limit = carry_with_offset(0, 0, 3.0, 0);
    // The limit is inclusive: a distance of exactly 3 still goes in, and 3.0001 below is refused.
    output_placeto_slot(nozzle(0));
    EXPECT_FALSE(nozzle(0)->Payload());
    EXPECT_EQ(CParcel(at_limit).get_out_cell().empty(), false);

    const int64_t id = carry_with_offset(0, 0, 3.0001, 0);
    const double x = head->get_x(), y = head->get_y();
    // The chip placed at the limit has left its calls here. Once they are gone, an empty list
    // proves that the refused chip never reached the medium.
    media.out->calls.clear();
    const raised e = catch_botex([] { output_placeto_slot(nozzle(0)); });
    EXPECT_EQ(e.code, BE_GENERIC);
    EXPECT_EQ(e.info,
              "Distance is too large, correction distance (3.0001, 0); Decrease multipick allowed error on the "
              "settings page to continue.");
    // The refusal zeroes the stored offset. Without that the same chip would be refused again at
    // each attempt; with it, the retry aims at the plain slot position.
    const ka_point_t offset = CParcel(id).get_offset();
    EXPECT_EQ(offset.x(), 0);
    EXPECT_EQ(offset.y(), 0);
    EXPECT_EQ(offset.z(), 0);
    EXPECT_EQ(head->get_x(), x);
    EXPECT_EQ(head->get_y(), y);
    EXPECT_TRUE(media.out->calls.empty());
    EXPECT_EQ(nozzle(0)->Payload()->id(), id);
    // The same chip, its offset dropped, goes in at the second attempt.
    output_placeto_slot(nozzle(0));
    EXPECT_FALSE(nozzle(0)->Payload());
  }
}

TEST_F(output_place, TheCorrectionMovesTheTargetByTheTurnedOffset) {
  media.out->angle = 90;  // (1, 2) turned: (-2, 1)
  const auto head = ka_head();
  // Taken before the placing, which moves the cursor on to the next cell.
  const auto slot = media.out->Place_Current();
  {
    carry_with_offset(0, 0, 1, 2);
    log_capture log;
    output_placeto_slot(nozzle(0));
    // The turned offset is subtracted from the slot position: 100 - (-2) = 102 and 50 - 1 = 49.
    EXPECT_DOUBLE_EQ(head->get_x(), slot->x() + 2);
    EXPECT_DOUBLE_EQ(head->get_y(), slot->y() - 1);
    EXPECT_TRUE(log.contains("OUT1, Cell1, nozzle 0, parcel: "));
    EXPECT_TRUE(log.contains(", ord (100, 50) corrected to (102, 49)")) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains(", output offset: (1, 2) => 90 (90) => ("));
  }
  machine_conf.automatic_output_correction = false;
  const auto next = media.out->Place_Current();
  // The next cell gets a position of its own, so the head standing at (120, 60) proves a fresh
  // move and not a leftover from the first placing.
  next->set_org(120, 60, 10);
  carry_with_offset(0, 0, 1, 2);
  log_capture log;
  output_placeto_slot(nozzle(0));
  EXPECT_DOUBLE_EQ(head->get_x(), 120);
  EXPECT_DOUBLE_EQ(head->get_y(), 60);
  EXPECT_FALSE(log.contains("corrected to"));
}

TEST_F(output_place, APlacedChipIsBookedOnItsRecordSlotCountersAndMedium) {
  struct row {
    int32_t code;
    bool to_ng;
    int colour;
  };
  // A pass goes to the output place, while 3 and -1 both go to the NG place but get different
  // colours, so the colour follows the code and not the place.
  for (const row& r : {row{0, false, 2}, row{3, true, 0}, row{-1, true, 5}}) {
    SCOPED_TRACE(r.code);
    const auto& medium = r.to_ng ? media.ng : media.out;
    // The second and third rows share the NG place, so its recordings must be emptied or the third
    // row would see the second row's calls as well.
    medium->calls.clear();
    medium->colours.clear();
    medium->events.clear();
    const auto slot = medium->Place_Current();
    const int64_t id = load(nozzle(1), r.code, "A1_M8_M2");
    // Both are copies, made by dereferencing: a pointer would follow the counters as they rise and
    // the comparison would prove nothing.
    const auto job_before = *job_current();
    const auto project_before = *project_current();
    const int64_t daily_pass = period_counter_daily.pass, daily_fail = period_counter_daily.fail;
    probe_notifications notes;
    log_capture log;
    brave_checkpoint_enabled = true;
    // The checkpoint list is a global that outlives the row, so each row empties it before
    // placing.
    brave_checkpoints.clear();
    // Whole seconds taken on both sides of the placing. The stored time must lie between them,
    // ends included, as all three may fall within the same second.
    const int64_t before = now_seconds();
    output_placeto_slot(nozzle(1));
    const int64_t after = now_seconds();
    std::vector<std::string> labels;
    for (const auto& c : brave_checkpoints) labels.push_back(c.label);
    // The order is fixed: the step before the travel opens and closes first, although only
    // output_placeto_slot() is called here, and the booking follows it.
    EXPECT_EQ(labels, (std::vector<std::string>{"output_nozzleto_slot+", "output_nozzleto_slot-", "output_placeto_slot+",
                                                "output_placeto_slot-", "output_placeto_slot/s-"}));

    EXPECT_FALSE(nozzle(1)->Payload());
    ASSERT_TRUE(slot->Payload());
    EXPECT_EQ(slot->Payload()->id(), id);
    // The first two rows fill cell 1 of their own place, so the cursor is at 2. The row with -1 is
    // the second chip in the NG place and leaves it at 3.
    EXPECT_EQ(medium->Place_Current(), medium->cell(2 + (r.code == -1 ? 1 : 0)));
    EXPECT_EQ(medium->colours, std::vector<int>{r.colour});
    EXPECT_EQ(medium->calls, (std::vector<std::string>{"BeginCellPlace 1 " + slot->GetSlotName(),
                                                       "EndCellPlace 1 " + slot->GetSlotName(),
                                                       "AfterCellPlace 1 " + slot->GetSlotName()}));
    // One chip must give exactly one counter event: a second one would tell listeners of a change
    // that did not happen.
    int counter_events = 0;
    for (const auto c : medium->events.codes()) counter_events += c == KS_COUNTER ? 1 : 0;
    EXPECT_EQ(counter_events, 1);
    EXPECT_EQ(notes.count, 1);
    EXPECT_EQ(log.contains(fmt::format("throwing id {} to {}: {}.", id, medium->KioName(), slot->GetSlotName())),
              r.code != 0);
    // Exactly one of the two is 1, so the checks below also prove that the other counter did not
    // move in the job, the project or the day.
    const int pass = r.code == 0 ? 1 : 0, fail = 1 - pass;
    EXPECT_EQ(job_current()->pass, job_before.pass + pass);
    EXPECT_EQ(job_current()->fail, job_before.fail + fail);
    EXPECT_EQ(project_current()->pass, project_before.pass + pass);
    EXPECT_EQ(project_current()->fail, project_before.fail + fail);
    EXPECT_EQ(period_counter_daily.pass, daily_pass + pass);
    EXPECT_EQ(period_counter_daily.fail, daily_fail + fail);

    const auto row = placed_row(id);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], slot->node_name());
    EXPECT_EQ(row[1], "1");
    // These are comparisons of texts, which hold as comparisons of time only while utc_time_text()
    // writes times in a form that sorts in order.
    EXPECT_GE(row[2], utc_time_text(before));
    EXPECT_LE(row[2], utc_time_text(after));
  }
}

TEST_F(output_place, AChipStillInTheSlotIsDroppedForTheNewOne) {
  const auto slot = media.out->Place_Current();
  // A record left in the very cell the cursor points at. The placing logs and drops it and does
  // not refuse the new chip.
  const int64_t stale = load(slot, 0);
  const int64_t id = load(nozzle(0), 0);
  log_capture log;
  output_placeto_slot(nozzle(0));
  EXPECT_TRUE(log.contains(fmt::format("Found payload inside:{}:{}", slot->GetSlotName(), stale)));
  EXPECT_EQ(slot->Payload()->id(), id);
}

TEST_F(output_place, WhatCannotBeReadOrRoutedStopsBeforeAnythingMoves) {
  const auto head = ka_head();
  const double x = head->get_x(), y = head->get_y();
  struct row {
    const char* what;
    std::function<void()> arrange;
    std::string info;
  };
  // The rows run on one machine and the bad angle of the first is still set in the second. The
  // routing error is nevertheless the one raised there, since the place must be known before its
  // angle can be read.
  const std::vector<row> table = {
      {"a place angle no int holds", [&] { media.out->angle = std::nan(""); }, "bad arguments."},
      {"a routing answer naming no place",
       [] { lua_test::run("function parcel_triage(code, n) return 4 end"); }, "Invalid ng/code"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    const int64_t id = load(nozzle(0), 0);
    // Done after the load, so loading the chip is not affected by the fault under test.
    r.arrange();
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.info, [] { output_placeto_slot(nozzle(0)); }));
    EXPECT_EQ(head->get_x(), x);
    EXPECT_EQ(head->get_y(), y);
    EXPECT_EQ(nozzle(0)->Payload()->id(), id);
    EXPECT_TRUE(media.out->calls.empty());
    // The refused chip is still on the nozzle and has to be taken off before the next row loads
    // its own.
    nozzle(0)->Unload();
  }
}

TEST_F(output_place, AnEmptyNozzleHandedOnByTheDiscardIsNeverRead) {
  const auto head = ka_head();
  const double x = head->get_x(), y = head->get_y();
  probe_notifications notes;
  log_capture log;
  // The discard hands the empty nozzle on, and the placing itself has to notice: it logs and
  // returns before any travel, call on a medium or notification.
  EXPECT_NO_THROW(f_discard_to_sink(nozzle(2)));
  EXPECT_TRUE(log.contains("discarding" + nozzle(2)->name()));
  EXPECT_TRUE(log.contains("output_placeto_slot: no chip on " + nozzle(2)->name()));
  EXPECT_EQ(head->get_x(), x);
  EXPECT_EQ(head->get_y(), y);
  EXPECT_TRUE(media.ng->calls.empty());
  EXPECT_TRUE(media.out->calls.empty());
  EXPECT_EQ(notes.count, 0);
}

TEST(output_place_tray, APassedChipGoesIntoTheMainTrayAtItsCursor) {
  input_machine machine;
  machine_conf.automatic_pick_place_mode = 0;
  machine_conf.nozzle_check_after_place_at_slot = false;
  nozzles_centred();
  // No placing_media object is built here, only its routing is set, so the chip goes to the
  // machine's own tray. The test closes Lua itself at its end.
  placing_media::route_pass_and_fail();
  const auto tray = std::dynamic_pointer_cast<CManualTray>(io_sinks().front());
  ASSERT_TRUE(tray);
  tray_counts(tray, 0, 5);
  // The cell is remembered now because the placing moves the cursor on, which is checked below
  // along with the free cells going from 5 to 4.
  const auto slot = tray->Place_Current();
  const int64_t id = load(nozzle(0), 0);
  output_placeto_slot(nozzle(0));
  ASSERT_TRUE(slot->Payload());
  EXPECT_EQ(slot->Payload()->id(), id);
  EXPECT_FALSE(nozzle(0)->Payload());
  EXPECT_EQ(CParcel(id).get_out_cell(), slot->node_name());
  EXPECT_EQ(CParcel(id).get_nozzle_out_nid(), 0);
  EXPECT_NE(tray->Place_Current(), slot);
  EXPECT_EQ(tray->Unoccupied(), 4);
  lua_uninit();
}

namespace {

// The configuration counts nozzles from 1, so n = 1 reads the key "nozzle2_air_sensor_i".
int card_air_channel(int n) { return conf_value_json(fmt::format("nozzle{}_air_sensor_i", n + 1)).asInt(); }

// Index of the first call at or after `from` that begins with the prefix, or -1, which callers
// must rule out before comparing positions.
long card_first_of(const std::vector<std::string>& journal, const std::string& prefix, long from = 0) {
  for (long i = from; i < static_cast<long>(journal.size()); ++i)
    if (journal[i].rfind(prefix, 0) == 0) return i;
  return -1;
}

// On the card library stand-in, with a chip really held by the second nozzle.
class output_place_card : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_conf.automatic_pick_place_mode = 0;
    machine_conf.nozzle_check_after_place_at_slot = false;
    nozzles_centred();
    // Both turns are started before either is awaited, so they run side by side. From 0 degrees,
    // the turns to 90 and 180 later are real moves.
    for (size_t n = 0; n < 2; ++n) nozzle(n)->rotate_to(0.0);
    for (size_t n = 0; n < 2; ++n) nozzle(n)->rotate_wait();
    head_test::journal_clear();
  }
  // Runs after a fatal assertion too, so neither the forced input nor the chip under the second
  // nozzle is left for the next test.
  void TearDown() override {
    head_test::force_input(card_air_channel(1), "null");
    head_test::chip_under(2, false);
  }

  input_machine machine{{.card = machine_test::card::sim}};
  placing_media media;
};

}  // namespace

TEST_F(output_place_card, EveryCarriedChipStartsTurningToItsOwnPlaceBeforeTheTravel) {
  // The two places get different angles, so each nozzle has a turn of its own to make: the first
  // for the passed chip, the second for the failed one.
  media.out->angle = 90;
  media.ng->angle = 180;
  load(nozzle(0), 0);
  load(nozzle(1), 3);
  // Only the second nozzle is placed, so only it needs a chip that holds the vacuum. The first has
  // just a record, which is enough to start its turn.
  nozzle_takes_a_chip(1);
  head_test::journal_clear();
  // The failed chip goes first in a stage; here the second nozzle's is placed alone.
  output_placeto_slot(nozzle(1));
  const auto journal = head_test::journal_calls();
  const long travel = card_first_of(journal, "cmmIxLineTo(");
  ASSERT_GE(travel, 0) << ::testing::PrintToString(journal);
  // Each turn is asked for (its speed set, its move queued) before the travel; the move itself
  // runs beside the travel.
  for (const int axis : {4, 5}) {
    SCOPED_TRACE(axis);
    const long asked = card_first_of(journal, fmt::format("cmmCfgSetSpeedPattern({},", axis));
    // A turn that was never asked for gives -1, which would pass the comparison below, so it is
    // ruled out first.
    ASSERT_GE(asked, 0);
    EXPECT_LT(asked, travel);
    EXPECT_GE(card_first_of(journal, fmt::format("cmmSxMoveToStart({},", axis)), 0);
  }
  // The placed nozzle's own turn is awaited after the travel.
  // (by looks at its axis, the wait's last look after its queued turn started)
  long awaited = -1;
  // Keeps the last match rather than the first, because earlier looks at the axis may belong to
  // other steps. If there is none, -1 fails both checks below.
  for (long i = travel; i < static_cast<long>(journal.size()); ++i)
    if (journal[i].rfind("cmmSxIsDone(5,", 0) == 0) awaited = i;
  EXPECT_GT(awaited, card_first_of(journal, "cmmSxMoveToStart(5,"));
  EXPECT_GT(awaited, travel);
  EXPECT_EQ(media.ng->Place_Current(), media.ng->cell(2));
}

TEST_F(output_place_card, AChipLostOnTheWayOrStuckToTheNozzleIsNotBooked) {
  {
    SCOPED_TRACE("lost");
    // Nothing under the nozzle: no vacuum on arrival.
    const int64_t id = load(nozzle(1), 0);
    const raised e = catch_botex([] { output_placeto_slot(nozzle(1)); });
    EXPECT_EQ(e.code, BE_GENERIC);
    EXPECT_EQ(e.info, "Missing IC?Nozzle2");
    // The lost chip's record is taken off the nozzle, so the next pick does not find it there, but
    // its row stays in the database with no sink and no place time.
    EXPECT_FALSE(nozzle(1)->Payload());
    EXPECT_TRUE(media.out->calls.empty());
    const auto row = placed_row(id);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], "");
    EXPECT_EQ(row[2], "");
  }
  {
    SCOPED_TRACE("sticking");
    machine_conf.nozzle_check_after_place_at_slot = true;
    // The input reads as holding a chip all the time: the check on arrival passes, and the one
    // after the place finds the chip still there.
    head_test::force_input(card_air_channel(1), "1");
    const int64_t id = load(nozzle(1), 0);
    const auto slot = media.out->Place_Current();
    probe_notifications notes;
    const raised e = catch_botex([] { output_placeto_slot(nozzle(1)); });
    EXPECT_EQ(e.code, BE_GENERIC);
    EXPECT_EQ(e.info, "Sticking IC?Nozzle2");
    EXPECT_EQ(nozzle(1)->Payload()->id(), id);
    EXPECT_FALSE(slot->Payload());
    // The place was begun but neither ended nor followed up, so the cursor stays on the same cell
    // and the chip stays booked on the nozzle.
    EXPECT_EQ(media.out->calls, std::vector<std::string>{"BeginCellPlace 1 " + slot->GetSlotName()});
    EXPECT_EQ(media.out->Place_Current(), slot);
    EXPECT_EQ(notes.count, 0);
    EXPECT_TRUE(CParcel(id).get_out_cell().empty());
  }
}
