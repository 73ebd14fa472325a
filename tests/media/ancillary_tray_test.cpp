// The ancillary tray: its corners derived from the main tray, its own grid settings and
// angles, and what it does instead of the manual tray's prompt and event.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "core/logging.h"
#include "media/kio_ancillary_tray.h"
#include "media_fixture.h"
#include "options/options.h"

using namespace media_test;

namespace {

// Checks how the ancillary tray derives its corners from an open main tray and its own upper left
// corner, stores them and loads them back, and what it refuses. The fixture opens the main tray
// and registers a getter for it before creating the ancillary tray; each test then changes options
// and opens or builds again to see what follows. The main tray sits in a global because the getter
// is a plain function, which cannot carry a reference to the fixture.
std::shared_ptr<CManualTray> main_tray_entry;
// Asked through this function, the tray sees a reset main_tray_entry as a null pointer, which is a
// different refusal from having no getter.
std::shared_ptr<CManualTray> the_main_tray() { return main_tray_entry; }

const char* const corner_keys[] = {"AncTray_UpperLeftCell.ord", "AncTray_UpperRightCell.ord",
                                   "AncTray_LowerRightCell.ord"};

// Every stored form of the ancillary corners: the layout-wide row and the current label's.
std::vector<std::string> stored_corners() {
  std::vector<std::string> out;
  for (const char* key : corner_keys) {
    out.push_back(settings_get_text(std::string(key) + "&*", "<none>"));
    out.push_back(settings_get_text(options_io_key(key, options_get_machine_io_label()), "<none>"));
  }
  return out;
}

std::string position(const std::shared_ptr<CSlot_p>& corner) { return position_of(*corner); }

class ancillary_tray : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    log_set_filter(1);
    // The main tray: 10 columns, its rows 190 mm along y, its columns 10 mm apart along x.
    options_io_put_text("Tray_UpperLeftCell.ord", "0 0 0");
    options_io_put_text("Tray_UpperRightCell.ord", "90 0 0");
    options_io_put_text("Tray_LowerRightCell.ord", "90 -190 0");
    options_set_io_tray_rows(20);
    options_set_io_tray_cols(10);
    main_tray_entry = std::make_shared<CManualTray>("MT", "Tray");
    // Opened before the ancillary tray needs it, since a closed main tray is refused.
    main_tray_entry->Open();
    ancillary_tray_set_main_tray(&the_main_tray);

    options_set_io_ancillary_tray_rows(4);
    // Only the upper left corner is given; the other two come from the calculation.
    options_io_put_text("AncTray_UpperLeftCell.ord", "300 50 -2");
    tray = std::make_shared<CAncillaryTray>("AncTray", "AncTray");
  }
  void TearDown() override {
    // The getter and the trash test are global, so they are taken back here and do not reach the
    // next test.
    ancillary_tray_set_main_tray(nullptr);
    manual_tray_set_trash_test(nullptr);
    main_tray_entry.reset();
  }
  std::shared_ptr<CAncillaryTray> tray;
};

}  // namespace

TEST_F(ancillary_tray, open_derives_and_stores_the_corners_from_the_main_tray) {
  ASSERT_EQ(tray->Open(), 0);
  // The main tray's rows span 190 mm, which becomes the width: 300 + 190 = 490. Its 10 columns
  // over 90 mm are 10 mm apart, so 4 rows take 3 gaps: 50 - 30 = 20. Each corner appears twice,
  // once for each stored form.
  const std::vector<std::string> expected{"300.000 50.000 -2.000", "300.000 50.000 -2.000",
                                          "490.000 50.000 -2.000", "490.000 50.000 -2.000",
                                          "490.000 20.000 -2.000", "490.000 20.000 -2.000"};
  EXPECT_EQ(stored_corners(), expected);
  EXPECT_EQ(position(tray->retrieve_northwest()), "300.000 50.000 -2.000");
  EXPECT_EQ(position(tray->retrieve_northeast()), "490.000 50.000 -2.000");
  EXPECT_EQ(position(tray->retrieve_southeast()), "490.000 20.000 -2.000");

  // The corners are stored with three decimals and loaded back as stored.
  options_io_put_text("AncTray_UpperLeftCell.ord", "300.12345 50 -2");
  tray->Open();
  EXPECT_EQ(settings_get_text("AncTray_UpperRightCell.ord&*", ""), "490.123 50.000 -2.000");
  // 300.12345 + 190 would be 490.12345; getting 490.123 shows that the corner comes from the
  // stored text and not from the calculation.
  EXPECT_DOUBLE_EQ(tray->retrieve_northeast()->x(), 490.123);
}

TEST_F(ancillary_tray, a_changed_row_count_or_main_corner_moves_the_corners_at_the_next_open) {
  tray->Open();
  options_set_io_ancillary_tray_rows(6);
  EXPECT_EQ(position(tray->retrieve_southeast()), "490.000 20.000 -2.000") << "only at the next Open";
  tray->Open();
  // Six rows take five gaps of 10 mm: 50 - 50 = 0.
  EXPECT_EQ(position(tray->retrieve_southeast()), "490.000 0.000 -2.000");

  // A shorter main tray (rows over 100 mm) and a wider column pitch (20 mm).
  options_io_put_text("Tray_UpperLeftCell.ord", "180 0 0");
  options_io_put_text("Tray_UpperRightCell.ord", "0 0 0");
  options_io_put_text("Tray_LowerRightCell.ord", "0 -100 0");
  main_tray_entry->Open();
  tray->Open();
  // The rows now span 100 mm: 300 + 100 = 400. The columns are 180 / 9 = 20 mm apart and run
  // towards smaller x, which turns the direction of the ancillary rows: 50 + 5 x 20 = 150.
  EXPECT_EQ(position(tray->retrieve_northeast()), "400.000 50.000 -2.000");
  EXPECT_EQ(position(tray->retrieve_southeast()), "400.000 150.000 -2.000");
}

// Each refusal leaves the stored corners exactly as they were.
TEST_F(ancillary_tray, conf_load_refuses_missing_or_unusable_corners_and_writes_nothing) {
  struct refusal {
    const char* what;
    void (*arrange)(const std::shared_ptr<CAncillaryTray>&);
  };
  // A single column leaves no gap between columns from which a row spacing could be taken.
  const refusal cases[] = {
      {"no main tray", [](const auto&) { ancillary_tray_set_main_tray(nullptr); }},
      {"no main tray object", [](const auto&) { main_tray_entry.reset(); }},
      {"main tray closed", [](const auto&) { main_tray_entry->Close(); }},
      {"main tray of one column", [](const auto&) { options_set_io_tray_cols(1); }},
      {"ancillary tray closed", [](const auto& t) { t->Close(); }},
  };
  for (const auto& c : cases) {
    // The fixture is set up and torn down by hand for each case, so one refusal cannot cause the
    // next. The extra SetUp after the loop pairs with the TearDown that the framework runs at the
    // end.
    SetUp();
    tray->Open();
    // Values that the calculation would not produce, so even a rewrite with the right corners
    // would show up as a change.
    for (const char* key : corner_keys) options_io_put_text(key, "1.000 2.000 3.000");
    const auto before = stored_corners();
    c.arrange(tray);
    const raised r = catch_botex([&] { tray->conf_load(); });
    EXPECT_TRUE(r.thrown) << c.what;
    EXPECT_EQ(r.code, BE_GENERIC) << c.what;
    EXPECT_FALSE(r.info.empty()) << c.what;
    EXPECT_EQ(stored_corners(), before) << c.what;
    TearDown();
  }
  // Never opened: no corners at all.
  SetUp();
  const auto before = stored_corners();
  EXPECT_EQ(catch_botex([&] { tray->conf_load(); }).code, BE_GENERIC);
  EXPECT_EQ(stored_corners(), before);
}

TEST_F(ancillary_tray, grid_settings_are_its_own_and_read_at_every_call) {
  tray->Open();
  EXPECT_EQ(tray->Row(), 4);
  EXPECT_EQ(tray->Col(), 20);
  // 4 rows x 20 columns. This counts the cells of the built grid, so it lags behind Row() and
  // Col() until the tray is built again.
  EXPECT_EQ(tray->cell_count(), 80);
  EXPECT_EQ(tray->Dir(), "code/1");

  options_set_io_ancillary_tray_rows(3);
  options_set_io_ancillary_tray_cols(5);
  machine_conf.ancillary_tray_direction = "code/3";
  EXPECT_EQ(tray->Row(), 3);
  EXPECT_EQ(tray->Col(), 5);
  EXPECT_EQ(tray->Dir(), "code/3");
  EXPECT_EQ(tray->cell_count(), 80) << "the grid follows at the next build";
  tray->build();
  tray->calc();
  tray->rehash();
  EXPECT_EQ(tray->cell_count(), 15);
  // code/3 walks the columns from left to right, each from top to bottom.
  tray->start_cell({1, 0});
  EXPECT_EQ(tray->Pick_Current()->GetSlotName(), "01:00");
  // Walking down the columns, row 1 of column 0 is the second cell, index 1. Walking along rows of
  // 5 columns it would be index 5.
  EXPECT_EQ(tray->pick_next_get(), 1);
  // The main tray's own settings are untouched by the ancillary's.
  EXPECT_EQ(main_tray_entry->Row(), 20);
  EXPECT_EQ(main_tray_entry->Col(), 10);
}

TEST_F(ancillary_tray, angles_are_a_quarter_turn_from_the_main_trays_even_as_the_ng_sink) {
  options_set_io_pick_angle(0);
  options_set_io_place_angle(0);
  // An angle unlike the others: if the tray used it as the NG sink, the place angle would no
  // longer be 90.
  options_set_io_place_angle_at_ng(45);
  static std::atomic<bool> as_trash{false};
  manual_tray_set_trash_test([] { return as_trash.load(); });
  for (const bool trash : {false, true}) {
    as_trash = trash;
    EXPECT_DOUBLE_EQ(tray->Pick_Angle(), 90.0) << trash;
    EXPECT_DOUBLE_EQ(tray->Place_Angle(), 90.0) << trash;
  }
  options_set_io_pick_angle(-30);
  options_set_io_place_angle(10);
  // The quarter turn is added to the signed setting: -30 + 90 = 60, and 10 + 90 = 100 for the
  // place.
  EXPECT_DOUBLE_EQ(tray->Pick_Angle(), 60.0);
  EXPECT_DOUBLE_EQ(tray->Place_Angle(), 100.0);
}

TEST_F(ancillary_tray, derived_corners_are_not_for_the_camera_and_the_tray_is_replaced_by_hand) {
  tray->Open();
  // The corner entered by hand stays open to the camera; the two calculated ones do not.
  EXPECT_TRUE(tray->retrieve_northwest()->camera_reachable_get());
  EXPECT_FALSE(tray->retrieve_northeast()->camera_reachable_get());
  EXPECT_FALSE(tray->retrieve_southeast()->camera_reachable_get());

  // Listens before both calls, so the empty list at the end covers EndPlace as well as the
  // exchange, which raises its request as an exception.
  event_log<KIO_SIG> events(*tray);
  EXPECT_EQ(tray->EndPlace(), 0);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Please replace the AncTray with a new one.", [&] { tray->eXchng(); }));
  EXPECT_TRUE(events.events().empty());
}
