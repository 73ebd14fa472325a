// The check of the taught socket positions at a run start: a socket at the origin, two sockets
// on top of each other, in the devices' and sockets' name orders, before any motion.
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "head/ka_head.h"
#include "input_fixture.h"
#include "options/options.h"
#include "run/brave_seams.h"
#include "support/expect.h"

using namespace input_test;

namespace {

// Every socket of every device on a grid 20 mm apart: a row per device in name order, a column
// per socket.
void sockets_on_grid() {
  int row = 0;
  for (const auto& [site, d] : ka_devices()) {
    int column = 0;
    // Starting at 100 keeps the whole grid away from the origin, and the 20 mm pitch is well over
    // the 5 mm limit, so an untouched grid passes. A2:M3 is row 1, column 2, which gives (140,
    // 120, 0).
    for (const auto& [name, s] : d->GetSlotMap()) s->set_org(100.0 + 20.0 * column++, 100.0 + 20.0 * row, 0.0);
    ++row;
  }
}

void teach_socket(const std::string& site, const std::string& name, double x, double y, double z) {
  socket(site, name)->set_org(x, y, z);
}

struct overlap_row {
  const char* what;
  // Runs after the grid is laid, so it only has to move the sockets its case is about.
  std::function<void()> set;
  // The "info" of the refusal; empty: the check passes.
  std::string message;
};

}  // namespace

TEST(brave_socket_overlap_check, RefusesASocketAtTheOriginOrTwoSocketsCloserThanFiveMillimetres) {
  input_machine machine;
  // The label and model are set because the refusal of an untaught socket prints them, as "S1
  // (M8)".
  options_set_machine_io_label("S1");
  options_set_machine_io_model("M8");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<overlap_row> rows = {
      {"all apart", [] {}, ""},
      {"a socket never taught", [] { teach_socket("A1", "M1", 0, 0, 0); },
       "I don't think socket S1 (M8) A1:M1 (0.000 0.000 0.000) is properly positioned."},
      {"a socket 5.0 from the origin", [] { teach_socket("A1", "M1", 3, 4, 0); }, ""},
      {"4.999 apart in X: the later socket first", [] { teach_socket("A1", "M2", 104.999, 100, 0); },
       "Socket A1:M2 (104.999 100.000 0.000) <> Socket A1:M1 (100.000 100.000 0.000) overlapped."},
      {"exactly 5.0 apart", [] { teach_socket("A1", "M2", 105, 100, 0); }, ""},
      {"the same X and Y, 10 apart in Z", [] { teach_socket("A1", "M2", 100, 100, 10); },
       "Socket A1:M2 (100.000 100.000 10.000) <> Socket A1:M1 (100.000 100.000 0.000) overlapped."},
      {"a socket out of use takes part",
       [] {
         teach_socket("A1", "M3", 100, 101, 0);
         use(socket("A1", "M3"), false);
       },
       "Socket A1:M3 (100.000 101.000 0.000) <> Socket A1:M1 (100.000 100.000 0.000) overlapped."},
      {"a device out of use takes part",
       [] {
         // (240, 100) is the grid place of A1:M8, column 7 of row 0: 100 + 20 * 7.
         teach_socket("B2", "M8", 240, 100, 0);
         use(std::static_pointer_cast<CKio>(device("B2")), false);
       },
       "Socket B2:M8 (240.000 100.000 0.000) <> Socket A1:M8 (240.000 100.000 0.000) overlapped."},
      {"two devices", [] { teach_socket("B1", "M3", 141, 119, 5); },
       "Socket B1:M3 (141.000 119.000 5.000) <> Socket A2:M3 (140.000 120.000 0.000) overlapped."},
      {"a position that is no number passes here", [&nan] { teach_socket("A1", "M1", nan, 100, 0); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fresh_state();
    // Lays every position anew; otherwise A1:M1, left at the origin by the second row, would be
    // refused in the rows after it.
    sockets_on_grid();
    row.set();
    const raised end = catch_botex([] { brave_seams().socket_overlap_check(); });
    if (row.message.empty()) {
      EXPECT_FALSE(end.thrown) << end.info;
    } else {
      EXPECT_EQ(end.code, BE_GENERIC);
      EXPECT_EQ(end.info, row.message);
    }
  }
}

TEST(brave_socket_overlap_check, AMachineWithoutDevicesPassesAndTheCheckNeverMovesTheHead) {
  input_machine machine;
  fresh_state();
  sockets_on_grid();
  // Gives the first call something to refuse, so the head is watched on the throwing path as well
  // as the passing one.
  teach_socket("A1", "M1", 0, 0, 0);
  int moves = 0;
  boost::signals2::scoped_connection x = sig_head_x.connect([&](double) { ++moves; });
  boost::signals2::scoped_connection y = sig_head_y.connect([&](double) { ++moves; });
  EXPECT_TRUE(catch_botex(brave_socket_overlap_check).thrown);
  const auto devices = ka_devices();
  // A1:M1 is still at the origin, so passing now shows that the check finds its sockets through
  // the device list alone.
  ka_devices_set({});
  EXPECT_FALSE(catch_botex(brave_socket_overlap_check).thrown);
  ka_devices_set(devices);
  EXPECT_EQ(moves, 0);
}
