// The stand-ins' world file: the errors its seed draws, the nearest place and what the carried
// camera sees, and readers in other threads never seeing half a move.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "world.h"

namespace {

std::string world_path() { return std::string(std::getenv("TMPDIR")) + "/world"; }

std::vector<simworld::place> taught() {
  return {{"A1_S4_S1", {406, 72, 0}, {}}, {"A1_S4_S2", {366, 72, 0}, {}},
          {"TapeOut1_Cell4", {200, 194, 0}, {}}, {"TubeOut1_Cell5", {200, 194, 0}, {}}};
}

TEST(World, TheSeedDrawsTheSameErrorsWithinTheirBoundsAndZeroIsTheTaughtPlaces) {
  test_home home;
  struct row {
    uint64_t seed;
    double error;
  };
  std::vector<std::vector<simworld::place>> seen;
  for (const row r : {row{7, 0.1}, row{7, 0.1}, row{8, 0.1}, row{7, 0.6}, row{7, 0.0}}) {
    SCOPED_TRACE(std::to_string(r.seed) + " " + std::to_string(r.error));
    simworld::setup s;
    s.seed = r.seed;
    s.error_mm = r.error;
    simworld::create(world_path(), s, taught());
    const simworld::world w(world_path());
    const auto places = w.places();
    ASSERT_EQ(places.size(), 4u);
    bool off = false;
    for (const auto& p : places) {
      EXPECT_LE(std::fabs(p.truth[0] - p.taught[0]), r.error);
      EXPECT_LE(std::fabs(p.truth[1] - p.taught[1]), r.error);
      EXPECT_GE(p.truth[2] - p.taught[2], 0.0);
      EXPECT_LE(p.truth[2] - p.taught[2], r.error / 2);
      off = off || p.truth != p.taught;
    }
    EXPECT_EQ(off, r.error > 0);
    // Two names for one spot are one place.
    EXPECT_EQ(places[2].truth, places[3].truth);
    seen.push_back(places);
  }
  EXPECT_EQ(seen[0][0].truth, seen[1][0].truth);
  EXPECT_NE(seen[0][0].truth, seen[2][0].truth);
  EXPECT_NE(seen[0][0].truth, seen[3][0].truth);
}

TEST(World, TheCarriedCameraSeesTheNearestPlaceInReachFromTheHead) {
  test_home home;
  simworld::setup s;
  s.error_mm = 0;
  s.mm_per_pixel = {0.025, 0.05};
  s.mm_per_unit = {0.002, 0.004, 0.001};
  simworld::create(world_path(), s, taught());
  simworld::world w(world_path());
  struct row {
    double x, y;
    bool empty;
    double dx, dy;
  };
  for (const row r : {row{406.1, 71.9, false, 4, -2}, row{408, 72, false, 80, 0}, row{364, 72, false, -80, 0},
                      row{410, 72, true, 0, 0}, row{406, 76, true, 0, 0}}) {
    SCOPED_TRACE(std::to_string(r.x) + " " + std::to_string(r.y));
    w.set_head_mm(r.x, r.y);
    const auto head = w.head_mm(simworld::world::now_ns());
    EXPECT_NEAR(head[0], r.x, 1e-9);
    EXPECT_NEAR(head[1], r.y, 1e-9);
    const simworld::view v = w.carried_view(simworld::world::now_ns());
    EXPECT_EQ(v.empty, r.empty);
    if (!r.empty) {
      EXPECT_NEAR(v.dx, r.dx, 1e-6);
      EXPECT_NEAR(v.dy, r.dy, 1e-6);
    }
  }
  // A place moved to where it truly lies is seen there.
  ASSERT_TRUE(w.set_truth("A1_S4_S1", 406.5, 72, 0));
  EXPECT_FALSE(w.set_truth("nowhere", 0, 0, 0));
  w.set_head_mm(406.5, 72);
  EXPECT_NEAR(w.carried_view(simworld::world::now_ns()).dx, 0, 1e-9);
  // A move under way is seen where it has got to.
  const int64_t t0 = simworld::world::now_ns();
  w.set_axes({0, 0, 0}, {1000, 2000, 3000}, {t0, t0, t0}, {t0 + 1000000000, t0 + 1000000000, t0});
  const auto half = w.head_mm(t0 + 500000000);
  EXPECT_NEAR(half[0], 1.0, 1e-9);
  EXPECT_NEAR(half[1], 4.0, 1e-9);
  EXPECT_NEAR(half[2], 3.0, 1e-9);
}

// A chip taken off its nozzle's axis by where it truly lay is shown so by the fixed camera,
// and set down where it then is: on a socket where it lands (no contact beyond 0.3 mm), in a
// medium's cell centred.
TEST(World, AChipKeepsWhereItWasTakenUntilItIsSetDown) {
  test_home home;
  simworld::setup s;
  s.error_mm = 0;
  s.mm_per_pixel = {0.025, 0.025};
  s.nozzle_offsets = {{-40, 0}, {-80, 0}};
  s.fixed_camera = std::array<double, 2>{500, 200};
  simworld::create(world_path(), s,
                   {{"A1_S4_S1", {406, 72, 0}, {}}, {"A1_S4_S2", {366, 72, 0}, {}}, {"TapeIn1_Cell1", {184, 200, 0}, {}}});
  simworld::world w(world_path());
  ASSERT_TRUE(w.set_truth("TapeIn1_Cell1", 184.2, 199.9, 0));
  EXPECT_FALSE(w.held(1));
  // Nozzle 1 over the cell where it was taught.
  w.take(1, 224, 200);
  ASSERT_TRUE(w.held(1));
  EXPECT_NEAR((*w.held(1))[0], 0.2, 1e-9);
  EXPECT_NEAR((*w.held(1))[1], -0.1, 1e-9);
  // Over the fixed camera the chip is seen off the nozzle's axis; nozzle 2 holds nothing.
  w.set_head_mm(540, 200);
  simworld::view v = w.fixed_view(simworld::world::now_ns());
  EXPECT_FALSE(v.empty);
  EXPECT_NEAR(v.dx, 8, 1e-6);
  EXPECT_NEAR(v.dy, -4, 1e-6);
  w.set_head_mm(580, 200);
  EXPECT_TRUE(w.fixed_view(simworld::world::now_ns()).empty);
  w.set_head_mm(560, 200);
  EXPECT_TRUE(w.fixed_view(simworld::world::now_ns()).empty);
  // Set down on the socket as taught: 0.2 mm off, and corrected: on it.
  w.release(1, 446, 72);
  EXPECT_FALSE(w.held(1));
  ASSERT_TRUE(w.seated("A1_S4_S1"));
  EXPECT_NEAR((*w.seated("A1_S4_S1"))[0], 0.2, 1e-9);
  w.take(1, 446, 72);
  EXPECT_FALSE(w.seated("A1_S4_S1"));
  EXPECT_NEAR((*w.held(1))[0], 0.2, 1e-9);
  w.release(1, 446 - 0.2, 72 + 0.1);
  EXPECT_NEAR((*w.seated("A1_S4_S1"))[0], 0, 1e-9);
  EXPECT_NEAR((*w.seated("A1_S4_S1"))[1], 0, 1e-9);
  // Put back into the cell, its pocket centres it.
  w.take(2, 446, 72);
  w.release(2, 264.5, 200);
  ASSERT_TRUE(w.seated("TapeIn1_Cell1"));
  EXPECT_EQ(*w.seated("TapeIn1_Cell1"), (std::array<double, 2>{0, 0}));
}

TEST(World, NoReaderInAnotherThreadSeesHalfAMove) {
  test_home home;
  simworld::setup s;
  simworld::create(world_path(), s, taught());
  simworld::world writer(world_path());
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      // Each reader maps the file itself, as another stand-in does.
      const simworld::world w(world_path());
      while (!stop) {
        const auto h = w.head_mm(0);
        if (h[0] != h[1] || h[1] != h[2]) ++torn;
        ++reads;
      }
    });
  for (int k = 1; k <= 20000; ++k) {
    const double v = k;
    writer.set_axes({v, v, v}, {v, v, v}, {0, 0, 0}, {0, 0, 0});
  }
  while (reads < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(writer.head_mm(0)[0], 20000.0);
}

TEST(World, AFileThatIsNoWorldIsRefused) {
  test_home home;
  EXPECT_THROW({ const simworld::world w{world_path()}; }, std::runtime_error);
  std::FILE* f = std::fopen(world_path().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a world", f);
  std::fclose(f);
  EXPECT_THROW({ const simworld::world w{world_path()}; }, std::runtime_error);
}

}  // namespace
