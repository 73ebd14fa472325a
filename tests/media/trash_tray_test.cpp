// The trash tray: its corners derived from one taught corner and the tray's size, its own
// grid, order and angles, and an exchange that may be unattended.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "core/logging.h"
#include "media/kio_trash_tray.h"
#include "media_fixture.h"
#include "options/options.h"
#include "support/log_capture.h"

using namespace media_test;

namespace {

// Checks a tray whose whole grid follows from one taught corner, a width, a height and the row and
// column counts. A test stores those five values with size(), and Open() or Begin() then checks
// them, writes the three derived corners back to the settings and lays out the cells. Placing
// walks the cells by one counter, which the tests read, set and advance from several threads.
// These are the keys of the derived corners, in the order stored_corners() returns them.
const char* const trash_corner_keys[] = {"NG1_UpperLeftCell.ord", "NG1_UpperRightCell.ord", "NG1_LowerRightCell.ord"};

class trash_tray : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    machine_conf.ng_tray_direction = "";
    log_set_filter(1);
  }

  // Only stores the values; a tray that is already open takes them up at its next Begin(). All
  // five are written together, so a call also replaces a bad value left by an earlier case.
  static void size(const std::string& corner, double width, double height, int rows, int cols) {
    options_set_ng_corner_ord(corner);
    options_set_io_trashtray_width(width);
    options_set_io_trashtray_height(height);
    options_set_io_trashtray_rows(rows);
    options_set_io_trashtray_cols(cols);
  }

  // Open() loads the settings and writes the corners, so with a bad value stored this helper
  // throws and returns no tray.
  static std::shared_ptr<CTrashTray> open_ng() {
    auto tray = std::make_shared<CTrashTray>("NG1", "NG1");
    tray->Open();
    return tray;
  }

  // The stored corners under both keys, which must agree.
  static std::vector<std::string> stored_corners() {
    // Each corner is stored twice, under the key with "&*" and under the key of the current label.
    // If the two differ, both texts are returned joined by a bar, which matches no expected corner
    // and shows the difference in the failure.
    const std::string label = options_get_machine_io_label();
    std::vector<std::string> out;
    for (const char* key : trash_corner_keys) {
      const std::string all = settings_get_text(std::string(key) + "&*", "<none>");
      const std::string here = settings_get_text(options_io_key(key, label), "<none>");
      out.push_back(all == here ? all : all + " | " + here);
    }
    return out;
  }
};

// Gives null for a name the grid lacks, where at() would throw, so a test can also assert that a
// cell is gone.
std::shared_ptr<CSlot> trash_cell(CManualTray& tray, const std::string& name) {
  const auto it = tray.GetSlotMap().find(name);
  return it == tray.GetSlotMap().end() ? nullptr : it->second;
}

}  // namespace

TEST_F(trash_tray, TheCornersFollowFromOneCornerAndTheTraysSize) {
  // Width runs towards smaller x and height towards larger y: from 100, 50 the right-hand corners
  // get x = 100 - 20 = 80 and the lower one y = 50 + 128 = 178. The height of 10 is carried over
  // unchanged.
  size("100 50 10", 20, 128, 15, 5);
  log_capture log;
  auto tray = open_ng();
  EXPECT_EQ(stored_corners(),
            (std::vector<std::string>{"100.000 50.000 10.000", "80.000 50.000 10.000", "80.000 178.000 10.000"}));
  EXPECT_TRUE(log.contains("NG1/ng/row: 15"));
  EXPECT_TRUE(log.contains("NG1/ng/col 5"));
  EXPECT_EQ(tray->Row(), 15);
  EXPECT_EQ(tray->Col(), 5);
  EXPECT_EQ(tray->cell_count(), 75);
  EXPECT_EQ(tray->GetSlotMap().begin()->first, "00:00");
  EXPECT_EQ(tray->GetSlotMap().rbegin()->first, "14:04");
  EXPECT_EQ(position_of(*trash_cell(*tray, "14:04")), "80.000 178.000 10.000");
  // The width spans the gaps between columns, not the columns: 20 over 5 - 1 = 4 gaps is 5 per
  // column, so the second cell stands at 100 - 5 = 95 and the last column falls exactly on the
  // corner.
  EXPECT_EQ(position_of(*trash_cell(*tray, "00:01")), "95.000 50.000 10.000");
  EXPECT_EQ(position_of(*tray->retrieve_southeast()), "80.000 178.000 10.000");

  // One row and one column: every corner is the taught one.
  size("1.5 2.5 3.5", 20, 128, 1, 1);
  // With one row and one column there is no gap to spread the size over, so width and height drop
  // out.
  tray->Begin();
  EXPECT_EQ(stored_corners(),
            (std::vector<std::string>{"1.500 2.500 3.500", "1.500 2.500 3.500", "1.500 2.500 3.500"}));
  EXPECT_EQ(tray->cell_count(), 1);
  EXPECT_EQ(position_of(*trash_cell(*tray, "00:00")), "1.500 2.500 3.500");
}

TEST_F(trash_tray, ABadStoredValueStopsTheLoadBeforeAnythingIsWritten) {
  size("100 50 10", 20, 128, 15, 5);
  auto tray = open_ng();
  // The corners of the last good load, which every failed load below must leave as they are.
  const auto before = stored_corners();
  const std::string label = options_get_machine_io_label();
  // Numbers out of range go straight into the settings under the labelled key, past the option
  // setters. The corner case is a text with two coordinates where three are needed.
  struct {
    const char* what;
    std::function<void()> store;
    std::string info;
  } cases[] = {
      {"rows", [&] { settings_put_int(options_io_key("io_trashtray_rows", label), 121); }, "bad arguments."},
      {"cols", [&] { settings_put_int(options_io_key("io_trashtray_cols", label), 0); }, "bad arguments."},
      {"height", [&] { settings_put_real(options_io_key("io_trashtray_height", label), 501.0); }, "bad arguments."},
      {"width", [&] { settings_put_real(options_io_key("io_trashtray_width", label), 1.0); },
       "bad arguments. io_trashtray_width (1) in between 2 < 200"},
      {"corner", [&] { options_set_ng_corner_ord("100 50"); }, "unexpected position conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this change a load that wrote the corners before checking would write the old values
    // again and go unnoticed.
    size("7 7 7", 20, 128, 15, 5);  // a valid change, which must not reach the corners
    // Has to come after size(), which would otherwise overwrite the bad value.
    c.store();
    const auto r = catch_any([&] { tray->Begin(); });
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.text, c.info);
    EXPECT_EQ(stored_corners(), before);
    // A new tray meets the same check in Open() as the existing one does in Begin(), with the same
    // message.
    EXPECT_EQ(catch_any([&] { open_ng(); }).text, c.info);
    EXPECT_EQ(stored_corners(), before);
    size("100 50 10", 20, 128, 15, 5);
  }
  // After all the refused loads the same tray object still loads once the settings are good again.
  EXPECT_FALSE(catch_any([&] { tray->Begin(); }).thrown);
}

TEST_F(trash_tray, BeginRebuildsTheGridInTheNgOrder) {
  size("0 0 0", 20, 10, 2, 3);
  auto tray = open_ng();
  tray->Reset();
  // Without a code of its own the NG tray walks row by row.
  EXPECT_EQ(tray->Place_Current()->GetSlotName(), "00:00");
  tray->Place_Next(nullptr);
  EXPECT_EQ(tray->Place_Current()->GetSlotName(), "00:01");

  size("0 0 0", 20, 10, 3, 2);
  machine_conf.ng_tray_direction = "code/1";
  // Begin() takes up the new size and order but keeps the place counter. It stood at 1 after the
  // one Place_Next(), so the current cell is the second of the new order, 01:01.
  tray->Begin();
  EXPECT_EQ(tray->cell_count(), 6);
  EXPECT_TRUE(trash_cell(*tray, "02:01"));
  EXPECT_FALSE(trash_cell(*tray, "00:02"));
  // code/1 on 3 x 2: 00:01 01:01 02:01 00:00 ...
  EXPECT_EQ(tray->Place_Current()->GetSlotName(), "01:01");
  // Six cells have the indexes 0 to 5, so a counter of 6 is one past the last: the tray reports
  // its end, and asking for a current cell throws.
  tray->place_next_set(6);
  EXPECT_TRUE(tray->Place_Endp());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "logic error at m/tray: (NG1): [place]", [&] { tray->Place_Current(); }));
  // The manual tray's own direction and counts play no part.
  machine_conf.tray_direction = "code/8";
  options_set_io_tray_rows(7);
  tray->Begin();
  EXPECT_EQ(tray->cell_count(), 6);
  // start_cell() turns a cell into its index in the walking order. In code/1 on 3 x 2 the right
  // column comes first, so 00:00 has index 3.
  tray->start_cell({0, 0});
  EXPECT_EQ(tray->Place_Current()->GetSlotName(), "00:00");
  EXPECT_EQ(tray->place_next_get(), 3);
}

TEST_F(trash_tray, TheExchangeWaitsForTheOperatorOnlyWhenAttended) {
  auto tray = open_ng();
  tray->Place_Next(nullptr);
  tray->Next_Reset();
  machine_conf.ng_unattended = true;
  EXPECT_FALSE(catch_any([&] { tray->eXchng(); }).thrown);
  machine_conf.ng_unattended = false;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Please replace the NG1 with a new one.", [&] { tray->eXchng(); }));
  // Still the one place booked above: the refused exchange does not rewind the counter.
  EXPECT_EQ(tray->place_next_get(), 1);
  EXPECT_TRUE(tray->Wait_Reset());
}

TEST_F(trash_tray, AnglesGapsAndTheRestAreFixed) {
  options_set_io_place_angle(45);
  options_set_io_place_angle_at_ng(180);
  options_set_io_pick_angle(90);
  options_set_motion_pp_pick_gap_at_slot(2.0);
  options_set_motion_pp_place_gap_at_slot(-3.0);
  // Static, because the test function set below captures nothing and can only reach a variable of
  // static duration.
  static std::atomic<bool> as_trash{false};
  manual_tray_set_trash_test([] { return as_trash.load(); });
  auto tray = open_ng();
  EXPECT_EQ(tray->Place_Angle(), 180);
  // The angle is looked up at each call, so a change shows without another Open() or Begin().
  options_set_io_place_angle_at_ng(-90);
  EXPECT_EQ(tray->Place_Angle(), -90);
  EXPECT_EQ(tray->Pick_Angle(), 0.0);
  EXPECT_EQ(tray->Angle(), 0.0);
  EXPECT_EQ(tray->z_pick_gap(), 0.0);
  EXPECT_EQ(tray->z_place_gap(), 0.0);
  EXPECT_EQ(tray->GetCellNo(), 0);
  // The test function is set outside the tray object and would otherwise stay in place for later
  // tests.
  manual_tray_set_trash_test(nullptr);

  // Capacity counting does not apply to this tray: the switch stays off, and a posted capacity of
  // 3 changes neither the cells nor the free count.
  tray->use_iocap_set(true);
  EXPECT_FALSE(tray->use_iocap_get());
  const int cells = tray->cell_count();
  tray->post(R"({"capacity": 3, "use_capacity": true})");
  EXPECT_EQ(tray->cell_count(), cells);
  EXPECT_EQ(tray->Unoccupied(), cells);

  // Placing brackets raise nothing.
  event_log<KIO_SIG> events(*tray);
  EXPECT_EQ(tray->BeginPlace(), 0);
  EXPECT_EQ(tray->EndPlace(), 0);
  EXPECT_EQ(tray->BeginPick(), 0);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(trash_tray, SeveralThreadsPlaceIntoOneTray) {
  log_set_filter(3);
  // 120 x 120 gives 14400 cells and three threads place 9000 times, so the tray cannot run full.
  // That matters because Place_Current() throws at the end, and an exception leaving a thread
  // function ends the program.
  size("0 0 0", 20, 128, 120, 120);
  auto tray = open_ng();
  tray->Reset();
  constexpr int k_moves = 3000;
  auto placer = [&] {
    for (int i = 0; i < k_moves; ++i) {
      (void)tray->Place_Current();
      tray->Place_Next(nullptr);
      (void)tray->Place_Angle();
    }
  };
  std::thread a(placer), b(placer), c(placer);
  a.join();
  b.join();
  c.join();
  // Two threads advancing from the same counter value would lose a step and leave more than 14400
  // - 9000 = 5400 cells free.
  EXPECT_EQ(tray->Unoccupied(), 14400 - 3 * k_moves);
  EXPECT_EQ(tray->Occupied(), 3 * k_moves);
}
