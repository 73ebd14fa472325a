// The manual tray: its grid of cells computed from three taught corners, the order of the
// cells, and how it answers the pick and place protocol.
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "core/logging.h"
#include "media/kio_manual_tray.h"
#include "media_fixture.h"
#include "options/options.h"
#include "records/running.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"

using namespace media_test;

namespace {

// A tray whose direction code the test chooses, and that shows its sequence.
class coded_tray : public CManualTray {
 public:
  coded_tray(const std::string& name, const std::string& tag, std::string code)
      : CManualTray(name, tag), code(std::move(code)) {}
  std::string Dir() override { return code; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sequence_) out.push_back(e.name);
    return out;
  }
  std::string code;
};

struct point3 {
  double x, y, z;
};

std::string text_of(const point3& p) { return position_of(ka_point_t(p.x, p.y, p.z)); }

// The three taught corners of the main tray, as the operator leaves them.
void teach(const point3& ul, const point3& ur, const point3& lr, const std::string& tag = "Tray") {
  options_io_put_text(tag + "_UpperLeftCell.ord", text_of(ul));
  options_io_put_text(tag + "_UpperRightCell.ord", text_of(ur));
  options_io_put_text(tag + "_LowerRightCell.ord", text_of(lr));
}

void grid(int rows, int cols) {
  options_set_io_tray_rows(rows);
  options_set_io_tray_cols(cols);
}

std::shared_ptr<coded_tray> open_tray(int rows, int cols, const std::string& code = "code/5") {
  grid(rows, cols);
  auto tray = std::make_shared<coded_tray>("MT", "Tray", code);
  tray->Open();
  return tray;
}

std::shared_ptr<CSlot> cell(CManualTray& tray, const std::string& name) {
  const auto it = tray.GetSlotMap().find(name);
  return it == tray.GetSlotMap().end() ? nullptr : it->second;
}

class manual_tray : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    log_set_filter(1);
  }
  void TearDown() override { manual_tray_set_trash_test(nullptr); }
};

}  // namespace

// ---- Cells ---------------------------------------------------------------------------------

TEST_F(manual_tray, CellsAreNamedRowFirstAndCounted) {
  log_capture log;
  auto tray = open_tray(101, 6);
  EXPECT_EQ(tray->cell_count(), 606);
  EXPECT_TRUE(log.contains("map size:606"));
  for (const char* name : {"00:00", "00:05", "99:05", "100:00", "100:05"}) EXPECT_TRUE(cell(*tray, name)) << name;
  EXPECT_FALSE(cell(*tray, "05:100"));
  EXPECT_EQ(tray->GetSlotMap().begin()->first, "00:00");
  // A cell keeps its chip in the running store under the tray's tag.
  const int64_t id = load_new_parcel(*cell(*tray, "100:05"));
  EXPECT_EQ(running_get_int("Tray$100:05.payload", -1), id);
}

// ---- Positions -------------------------------------------------------------------------------

TEST_F(manual_tray, CellPositionsFollowTheCorners) {
  struct expected_cell {
    const char* name;
    point3 at;
  };
  struct {
    const char* what;
    int rows, cols;
    point3 ul, ur, lr;
    std::vector<expected_cell> cells;
    const char* warning;  // nullptr: no warning
  } cases[] = {
      {"1 x 1", 1, 1, {5, 6, 7}, {1, 6, 3}, {1, 2, 9}, {{"00:00", {5, 6, 3}}}, nullptr},
      {"3 x 1", 3, 1, {0, 0, 5}, {10, 0, 7}, {10, -20, 9},
       {{"00:00", {0, 0, 7}}, {"01:00", {0, -10, 7}}, {"02:00", {0, -20, 7}}}, nullptr},
      {"1 x 4", 1, 4, {0, 0, 0}, {30, 3, 4}, {33, -27, 8},
       {{"00:00", {0, 0, 4}}, {"00:01", {10, 1, 4}}, {"00:02", {20, 2, 4}}, {"00:03", {30, 3, 4}}}, nullptr},
      {"20 x 10 level", 20, 10, {0, 0, 0}, {90, 0, 0}, {90, -190, 0},
       {{"00:00", {0, 0, 0}}, {"00:09", {90, 0, 0}}, {"19:00", {0, -190, 0}}, {"19:09", {90, -190, 0}},
        {"01:01", {10, -10, 0}}},
       nullptr},
      {"20 x 10 tilted", 20, 10, {0, 0, 0}, {90, 0, 1}, {90, -190, 2},
       {{"00:09", {90, 0, 1}}, {"19:09", {90, -190, 2}}, {"19:00", {0, -190, 1}}, {"00:00", {0, 0, 0}}},
       nullptr},
      {"not square", 20, 10, {0, 0, 0}, {90, 0, 0}, {100, -190, 0},
       {{"00:09", {90, 0, 0}}, {"19:09", {100, -190, 0}}, {"19:00", {10, -190, 0}}},
       "Tray Not a right triangle: 90\t190.263\t214.709"},
      {"untaught", 20, 10, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {{"00:00", {0, 0, 0}}, {"19:09", {0, 0, 0}}},
       "Tray corners on one line"},
      {"on one line", 2, 2, {0, 0, 1}, {10, 0, 4}, {20, 0, 6},
       {{"00:00", {0, 0, 4}}, {"01:01", {20, 0, 4}}}, "Tray corners on one line"},
  };
  log_set_filter(3);  // the warnings stand without debug records
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    teach(c.ul, c.ur, c.lr);
    log_capture log;
    auto tray = open_tray(c.rows, c.cols);
    for (const auto& e : c.cells) {
      const auto s = cell(*tray, e.name);
      ASSERT_TRUE(s) << e.name;
      EXPECT_NEAR(s->x(), e.at.x, 1e-9) << e.name;
      EXPECT_NEAR(s->y(), e.at.y, 1e-9) << e.name;
      EXPECT_NEAR(s->z(), e.at.z, 1e-9) << e.name;
    }
    for (const auto& [name, s] : tray->GetSlotMap())
      ASSERT_TRUE(std::isfinite(s->x()) && std::isfinite(s->y()) && std::isfinite(s->z())) << name;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << ::testing::PrintToString(log.messages());
    } else {
      EXPECT_FALSE(log.contains("Not a right triangle")) << ::testing::PrintToString(log.messages());
      EXPECT_FALSE(log.contains("on one line"));
    }
    EXPECT_FALSE(log.contains("map size:")) << "debug records are off";
  }
}

TEST_F(manual_tray, TheDebugReportShowsTheTriangleAndEveryCell) {
  teach({12.5, 40, 0}, {100, 40, -3.2}, {100, 0, 0});
  log_capture log;
  open_tray(1, 1);
  EXPECT_TRUE(log.contains("(00:00| 12.50: 40.00: -3.20)\t\\n")) << ::testing::PrintToString(log.messages());

  teach({0, 0, 0}, {90, 0, 0}, {100, -190, 0});
  log.clear();
  open_tray(2, 2);
  EXPECT_TRUE(log.contains(as_one_line(
      "\n*** Tray ***\ncol x row: 2 x 2\nfirst:  0\t0\t0\ncorner: 90\t0\t0\nlast:   100\t-190\t0\n"
      "a^2 = 8100\nb^2 = 36200\nc^2 = 46100\nc2 - (a2 + b2) = 1800\nabs(c2 - (a2 + b2)) = 1800\n"
      "(00:00|  0.00:  0.00:  0.00)\t(00:01| 90.00:  0.00:  0.00)\t\n"
      "(01:00| 10.00:-190.00:  0.00)\t(01:01|100.00:-190.00:  0.00)\t\n")))
      << ::testing::PrintToString(log.messages());
}

// ---- Order -------------------------------------------------------------------------------------

TEST_F(manual_tray, EachDirectionCodeOrdersTheCells) {
  struct {
    const char* code;
    const char* order;
    const char* phrase;
  } cases[] = {
      {"code/1", "00:02 01:02 00:01 01:01 00:00 01:00", "from right to left, from top to bottom"},
      {"code/2", "01:02 00:02 01:01 00:01 01:00 00:00", "from right to left, from bottom to top"},
      {"code/3", "00:00 01:00 00:01 01:01 00:02 01:02", "from left to right, from top to bottom"},
      {"code/4", "01:00 00:00 01:01 00:01 01:02 00:02", "from left to right, from bottom to top"},
      {"code/5", "00:00 00:01 00:02 01:00 01:01 01:02", "from top to bottom, from left to right"},
      {"code/6", "00:02 00:01 00:00 01:02 01:01 01:00", "from top to bottom, from right to left"},
      {"code/7", "01:00 01:01 01:02 00:00 00:01 00:02", "from bottom to top, from left to right"},
      {"code/8", "01:02 01:01 01:00 00:02 00:01 00:00", "from bottom to top, from right to left"},
      {"CODE/3", "00:00 00:01 00:02 01:00 01:01 01:02", "from top to bottom, from left to right"},
      {"code3", "00:00 00:01 00:02 01:00 01:01 01:02", "from top to bottom, from left to right"},
      {"", "00:00 00:01 00:02 01:00 01:01 01:02", "from top to bottom, from left to right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    log_capture log;
    auto tray = open_tray(2, 3, c.code);
    std::string order;
    for (const auto& n : tray->names()) order += (order.empty() ? "" : " ") + n;
    EXPECT_EQ(order, c.order);
    EXPECT_TRUE(log.contains(std::string("found tray dir/code: ") + c.code));
    EXPECT_TRUE(log.contains(c.phrase));
    EXPECT_TRUE(log.contains(std::string("Tray seq: ") + c.order[0] + c.order[1]));
    // The picks walk the same order.
    tray->Reset();
    for (const auto& n : tray->names()) {
      EXPECT_EQ(tray->Pick_Current()->GetSlotName(), n);
      tray->Pick_Next(nullptr);
    }
  }
}

TEST_F(manual_tray, TheMainTrayTakesItsOrderFromTheConfiguration) {
  grid(2, 3);
  machine_conf.tray_direction = "code/2";
  auto tray = std::make_shared<CManualTray>("MT", "Tray");
  tray->Open();
  tray->Reset();
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "01:02");
  // Read again at every Begin.
  machine_conf.tray_direction = "code/7";
  tray->Begin();
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "01:00");
}

TEST_F(manual_tray, StartCellSetsBothCursorsToTheCellsPosition) {
  struct {
    const char* code;
    tray_cell_point_t at;
    int64_t cursor;  // -1: unchanged
  } cases[] = {
      {"code/5", {1, 2}, 5}, {"code/1", {1, 2}, 1}, {"code/5", {1, 0}, 3}, {"code/8", {0, 0}, 5},
      {"code/5", {2, 0}, -1}, {"code/5", {0, 3}, -1}, {"code/5", {-1, 0}, -1}, {"other", {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.at.x) + "," + std::to_string(c.at.y));
    auto tray = open_tray(2, 3, c.code);
    tray->pick_next_set(4);
    tray->place_next_set(2);
    tray->start_cell(c.at);
    EXPECT_EQ(tray->pick_next_get(), c.cursor < 0 ? 4 : c.cursor);
    EXPECT_EQ(tray->place_next_get(), c.cursor < 0 ? 2 : c.cursor);
    if (c.cursor >= 0) {
      EXPECT_EQ(tray->Pick_Current()->GetSlotName(), CManualTray::cell_name(c.at.x, c.at.y));
      EXPECT_EQ(tray->Place_Current()->GetSlotName(), CManualTray::cell_name(c.at.x, c.at.y));
    }
  }
}

// ---- Life of a tray ------------------------------------------------------------------------------

TEST_F(manual_tray, OpenLoadsTheCornersOfTheCurrentLayout) {
  const std::string label = options_get_machine_io_label();
  settings_put_text("Tray_UpperLeftCell.ord&*", "1 2 3");
  settings_put_text("Tray_UpperRightCell.ord&*", "7 7 7");
  settings_put_text(options_io_key("Tray_UpperRightCell.ord", label), "4 5 6");
  // Untaught, a corner reads as the settings were seeded.
  options_io_erase_text("Tray_LowerRightCell.ord");
  grid(2, 2);
  auto tray = std::make_shared<CManualTray>("MT", "Tray");
  for (const auto& corner : tray->key_cells()) EXPECT_FALSE(corner);
  EXPECT_EQ(tray->Open(), 0);
  EXPECT_EQ(position_of(*tray->retrieve_northwest()), "1.000 2.000 3.000");
  EXPECT_EQ(position_of(*tray->retrieve_northeast()), "4.000 5.000 6.000");
  EXPECT_EQ(position_of(*tray->retrieve_southeast()), "0.000 0.000 0.000");
  const auto corners = tray->key_cells();
  ASSERT_EQ(corners.size(), 3u);
  EXPECT_EQ(corners[0], tray->retrieve_northwest());
  EXPECT_EQ(corners[1], tray->retrieve_northeast());
  EXPECT_EQ(corners[2], tray->retrieve_southeast());
  EXPECT_EQ(corners[0]->GetSlotName(), "UpperLeftCell");
  // The corners are no cells.
  EXPECT_EQ(tray->cell_count(), 4);
}

TEST_F(manual_tray, AHeightTaughtAtACornerMovesTheCornersBelowIt) {
  teach({0, 0, 1}, {90, 0, 2}, {90, -190, 3});
  auto tray = open_tray(2, 2);
  auto ul = tray->retrieve_northwest();
  auto ur = tray->retrieve_northeast();
  auto lr = tray->retrieve_southeast();

  ul->set_org(0, 0, 10);
  ul->update_height();
  EXPECT_EQ(ur->z(), 10);
  EXPECT_EQ(lr->z(), 10);
  EXPECT_EQ(options_io_get_text("Tray_UpperRightCell.ord", ""), "90.000 0.000 10.000");
  EXPECT_EQ(options_io_get_text("Tray_LowerRightCell.ord", ""), "90.000 -190.000 10.000");

  ur->set_org(90, 0, 20);
  ur->update_height();
  EXPECT_EQ(ul->z(), 10);
  EXPECT_EQ(lr->z(), 20);
  EXPECT_EQ(options_io_get_text("Tray_UpperLeftCell.ord", ""), "0.000 0.000 10.000");
  EXPECT_EQ(options_io_get_text("Tray_LowerRightCell.ord", ""), "90.000 -190.000 20.000");

  // Closed, the corners are gone and so are their couplings.
  std::weak_ptr<CSlot_p> gone_ur = ur, gone_lr = lr;
  ur.reset();
  lr.reset();
  tray->Close();
  EXPECT_TRUE(gone_ur.expired());
  EXPECT_TRUE(gone_lr.expired());
  ul->set_org(0, 0, 30);
  ul->update_height();  // tells nobody, and does not fail
  EXPECT_EQ(options_io_get_text("Tray_UpperRightCell.ord", ""), "90.000 0.000 20.000");
}

TEST_F(manual_tray, BeginRecomputesPositionsAndOrderButBuildsNoCells) {
  teach({0, 0, 0}, {90, 0, 0}, {90, -190, 0});
  auto tray = open_tray(2, 3);
  const auto first = cell(*tray, "00:00");
  tray->retrieve_northwest()->set_org(5, 0, 0);
  grid(4, 4);
  tray->code = "code/8";
  tray->Begin();
  EXPECT_EQ(cell(*tray, "00:00"), first);
  EXPECT_EQ(first->x(), 5);
  EXPECT_EQ(tray->cell_count(), 6);
  EXPECT_EQ(tray->Row(), 2);
  EXPECT_EQ(tray->names().front(), "01:02");

  tray->Close();
  tray->Open();
  EXPECT_EQ(tray->cell_count(), 16);
  EXPECT_EQ(tray->names().front(), "03:03");
  EXPECT_NE(cell(*tray, "00:00"), first);
}

TEST_F(manual_tray, AClosedTrayHasNoCornersAndRefusesToLoad) {
  teach({0, 0, 0}, {90, 0, 0}, {90, -190, 0});
  auto tray = open_tray(2, 3);
  tray->Close();
  for (const auto& corner : tray->key_cells()) EXPECT_FALSE(corner);
  EXPECT_EQ(tray->cell_count(), 6);  // the cells and the order stay
  EXPECT_EQ(tray->names().size(), 6u);

  teach({1, 1, 1}, {2, 2, 2}, {3, 3, 3});
  tray->calc();
  EXPECT_EQ(cell(*tray, "01:02")->x(), 90);

  grid(5, 5);
  const auto r = catch_botex([&] { tray->conf_load(); });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_NE(r.info.find("Tray"), std::string::npos) << r.info;
  EXPECT_EQ(tray->Row(), 2);

  // So before the first Open.
  auto fresh = std::make_shared<CManualTray>("MT", "Tray");
  EXPECT_EQ(catch_botex([&] { fresh->conf_load(); }).code, BE_GENERIC);
  fresh->calc();
  EXPECT_EQ(fresh->cell_count(), 0);
}

TEST_F(manual_tray, ARebuiltGridStillHoldsTheChipsOfItsCells) {
  auto tray = open_tray(2, 3);
  const int64_t id = load_new_parcel(*cell(*tray, "01:01"));
  tray->Close();
  tray->Open();
  const auto again = cell(*tray, "01:01");
  ASSERT_TRUE(again->Payload());
  EXPECT_EQ(again->Payload()->id(), id);
  EXPECT_FALSE(cell(*tray, "01:00")->Payload());

  // A new tray object of the same tag finds it too, and its reset empties it.
  auto other = open_tray(2, 3);
  ASSERT_TRUE(cell(*other, "01:01")->Payload());
  other->Reset();
  EXPECT_FALSE(cell(*other, "01:01")->Payload());
}

// ---- Pick and place ------------------------------------------------------------------------------

TEST_F(manual_tray, PickingWalksTheSequenceToItsEndWithoutWrapping) {
  auto tray = open_tray(2, 3);
  tray->Reset();
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "00:00");
  tray->Pick_Next(nullptr);
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "00:01");
  EXPECT_EQ(tray->Remnant(), 5);
  for (int i = 0; i < 5; ++i) tray->Pick_Next(nullptr);
  EXPECT_EQ(tray->Remnant(), 0);
  EXPECT_TRUE(tray->Pick_Endp());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "logic error from tray: [pick]", [&] { tray->Pick_Current(); }));
  tray->Pick_Next(nullptr);
  EXPECT_EQ(tray->Remnant(), -1);
  EXPECT_TRUE(tray->Pick_Endp());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "logic error from tray: [pick]", [&] { tray->Pick_Current(); }));
  tray->pick_next_set(-1);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "logic error from tray: [pick]", [&] { tray->Pick_Current(); }));

  // The place side is its own.
  EXPECT_EQ(tray->Place_Current()->GetSlotName(), "00:00");
  EXPECT_EQ(tray->Unoccupied(), 6);
  EXPECT_FALSE(tray->Place_Endp());
  tray->place_next_set(6);
  EXPECT_TRUE(tray->Place_Endp());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "logic error at m/tray: (MT): [place]", [&] { tray->Place_Current(); }));
}

TEST_F(manual_tray, EveryMoveCountsAndResetRewinds) {
  auto tray = open_tray(2, 3);
  tray->Reset();
  for (int i = 0; i < 3; ++i) tray->Pick_Next(nullptr);
  tray->Place_Next(nullptr);
  tray->Place_Next(nullptr);
  EXPECT_EQ(tray->Taken(), 5);
  EXPECT_EQ(tray->Occupied(), 5);
  EXPECT_EQ(tray->Unoccupied(), 4);

  tray->start_cell({1, 0});
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "01:00");
  EXPECT_EQ(tray->Remnant(), 3);

  // do_not_touch does not stop the tray: the sequence alone decides.
  cell(*tray, "01:00")->do_not_touch_set(true);
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "01:00");

  load_new_parcel(*cell(*tray, "00:02"));
  tray->Next_Reset();
  tray->Reset();
  EXPECT_EQ(tray->Taken(), 0);
  EXPECT_EQ(tray->pick_next_get(), 0);
  EXPECT_EQ(tray->place_next_get(), 0);
  EXPECT_FALSE(tray->Wait_Reset());
  EXPECT_FALSE(cell(*tray, "00:02")->Payload());
  for (const auto& corner : tray->key_cells()) EXPECT_TRUE(corner);
}

TEST_F(manual_tray, EndPlaceRaisesTheStateEventAndTheCapacityNeverApplies) {
  auto tray = open_tray(2, 3);
  event_log<KIO_SIG> events(*tray);
  EXPECT_EQ(tray->BeginPick(), 0);
  EXPECT_EQ(tray->EndPlace(), 0);
  EXPECT_EQ(events.events(), (std::vector<event_t<KIO_SIG>>{{KS_STATE, 0, ""}}));
  tray->use_iocap_set(true);
  EXPECT_EQ(running_get_int("Tray.Fake.use_iocap", 0), 1);
  EXPECT_FALSE(tray->use_iocap_get());
}

TEST_F(manual_tray, TheCursorsOutliveTheTrayAndTheProcess) {
  {
    auto tray = open_tray(2, 3);
    tray->Reset();
    tray->Pick_Next(nullptr);
    tray->Pick_Next(nullptr);
    tray->Place_Next(nullptr);
  }
  auto tray = open_tray(2, 3);
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "00:02");
  EXPECT_EQ(tray->Place_Current()->GetSlotName(), "00:01");
  running_persist();
  EXPECT_EQ(sqlite_rows(env.records_file(),
                        "SELECT name, value FROM running WHERE name IN ('Tray.count', 'Tray.Pick_Next', "
                        "'Tray.Place_Next') ORDER BY name"),
            (sqlite_rows_t{{"Tray.Pick_Next", "2"}, {"Tray.Place_Next", "1"}, {"Tray.count", "3"}}));

  // Rows an earlier run left, before anything read them in this process.
  sqlite_rows(db_s_handle(),
              "INSERT INTO running (name, value) VALUES ('Tray2.count', '9'), ('Tray2.Pick_Next', '4'), "
              "('Tray2.Place_Next', '5')");
  grid(2, 3);
  auto later = std::make_shared<coded_tray>("MT", "Tray2", "code/5");
  later->Open();
  EXPECT_EQ(later->Pick_Current()->GetSlotName(), "01:01");
  EXPECT_EQ(later->Place_Current()->GetSlotName(), "01:02");
  EXPECT_EQ(later->Taken(), 9);
}

TEST_F(manual_tray, ThePlaceAngleAsksWhetherTheTrayIsOnlyTheNgSink) {
  options_set_io_place_angle(0);
  options_set_io_place_angle_at_ng(180);
  auto tray = open_tray(1, 1);
  EXPECT_EQ(tray->Place_Angle(), 0);  // nobody has told the media yet
  static std::atomic<bool> as_trash{true};
  manual_tray_set_trash_test([] { return as_trash.load(); });
  EXPECT_EQ(tray->Place_Angle(), 180);
  as_trash = false;
  EXPECT_EQ(tray->Place_Angle(), 0);
  options_set_io_pick_angle(90);
  EXPECT_EQ(tray->Pick_Angle(), 90);
}

TEST_F(manual_tray, TheOperatorMustReplaceAUsedUpTray) {
  auto tray = open_tray(2, 3);
  tray->Pick_Next(nullptr);
  tray->Place_Next(nullptr);
  tray->Next_Reset();
  EXPECT_TRUE(
      expect_botex(BE_GENERIC, "Please replace the Tray with a new one.", [&] { tray->eXchng(); }));
  EXPECT_EQ(tray->pick_next_get(), 1);
  EXPECT_EQ(tray->place_next_get(), 1);
  EXPECT_EQ(tray->Taken(), 2);
  EXPECT_TRUE(tray->Wait_Reset());
}

TEST_F(manual_tray, SeveralThreadsPickAndPlaceOnOneTray) {
  log_set_filter(3);
  auto tray = open_tray(120, 120);
  tray->Reset();
  constexpr int k_moves = 2000;
  auto picker = [&] {
    for (int i = 0; i < k_moves; ++i) {
      (void)tray->Pick_Current();
      tray->Pick_Next(nullptr);
    }
  };
  auto placer = [&] {
    for (int i = 0; i < k_moves; ++i) {
      (void)tray->Place_Current();
      tray->Place_Next(nullptr);
    }
  };
  std::thread a(picker), b(picker), c(placer);
  std::thread reader([&] {
    for (int i = 0; i < k_moves; ++i) {
      const int left = tray->Remnant();
      EXPECT_TRUE(left >= 14400 - 2 * k_moves && left <= 14400) << left;
      EXPECT_EQ(tray->cell_count(), 14400);
      (void)tray->Row();
      (void)tray->Dir();
    }
  });
  a.join();
  b.join();
  c.join();
  reader.join();
  EXPECT_EQ(tray->pick_next_get(), 2 * k_moves);
  EXPECT_EQ(tray->place_next_get(), k_moves);
  EXPECT_EQ(tray->Taken(), 3 * k_moves);
}
