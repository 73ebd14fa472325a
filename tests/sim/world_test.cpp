// The stand-ins' world file: the errors and turns its seed draws, the nearest place and what the
// cameras see, chips turning with their nozzles, and readers in other threads never seeing half
// a move nor waiting for ever on a writer that stopped half-way.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_env.h"
#include "support/test_world.h"

namespace {

std::string world_path() { return test_world::path(); }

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
  const simworld::axis_motion moves[] = {{0, 1000, t0, t0 + 1000000000}, {0, 2000, t0, t0 + 1000000000}, {0, 3000, t0, t0}};
  w.set_axes(moves);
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
  simworld::setup s = test_world::exact({{-40, 0}, {-80, 0}});
  s.mm_per_pixel = {0.025, 0.025};
  s.fixed_camera = std::array<double, 2>{500, 200};
  simworld::create(world_path(), s,
                   {{"A1_S4_S1", {406, 72, 0}, {}}, {"A1_S4_S2", {366, 72, 0}, {}}, {"TapeIn1_Cell1", {184, 200, 0}, {}}});
  simworld::world w(world_path());
  ASSERT_TRUE(w.set_truth("TapeIn1_Cell1", 184.2, 199.9, 0));
  EXPECT_FALSE(w.held(1));
  // Nozzle 1 over the cell where it was taught.
  w.take(1, 224, 200);
  ASSERT_TRUE(w.held(1));
  EXPECT_NEAR(w.held(1)->dx, 0.2, 1e-9);
  EXPECT_NEAR(w.held(1)->dy, -0.1, 1e-9);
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
  EXPECT_NEAR(w.seated("A1_S4_S1")->dx, 0.2, 1e-9);
  w.take(1, 446, 72);
  EXPECT_FALSE(w.seated("A1_S4_S1"));
  // Taken, the last chip set down there is still known.
  ASSERT_TRUE(w.last_seated("A1_S4_S1"));
  EXPECT_NEAR(w.last_seated("A1_S4_S1")->chip.dx, 0.2, 1e-9);
  EXPECT_EQ(w.last_seated("A1_S4_S1")->count, 1);
  EXPECT_FALSE(w.last_seated("A1_S4_S2"));
  EXPECT_NEAR(w.held(1)->dx, 0.2, 1e-9);
  w.release(1, 446 - 0.2, 72 + 0.1);
  EXPECT_NEAR(w.seated("A1_S4_S1")->dx, 0, 1e-9);
  EXPECT_NEAR(w.seated("A1_S4_S1")->dy, 0, 1e-9);
  EXPECT_EQ(w.last_seated("A1_S4_S1")->count, 2);
  // Put back into the cell, its pocket centres it.
  w.take(2, 446, 72);
  w.release(2, 264.5, 200);
  ASSERT_TRUE(w.seated("TapeIn1_Cell1"));
  EXPECT_EQ(w.seated("TapeIn1_Cell1")->dx, 0);
  EXPECT_EQ(w.seated("TapeIn1_Cell1")->dy, 0);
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
    const simworld::axis_motion idle[] = {{v, v, 0, 0}, {v, v, 0, 0}, {v, v, 0, 0}};
    writer.set_axes(idle);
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

namespace {

// A world of one input cell, two sockets and a fixed camera, nozzles 1 and 2 turned by card axes
// 4 and 5 at the program's 12800 pulses a turn.
constexpr double kUnitsPerDeg = 12800.0 / 360;

simworld::setup turning_setup(double turn_deg, uint64_t seed = simworld::default_seed, double play_mm = 0) {
  simworld::setup s = test_world::exact({{-40, 0}, {-80, 0}}, {4, 5}, 1 / kUnitsPerDeg);
  s.turn_deg = turn_deg;
  s.seed = seed;
  s.play_mm = play_mm;
  s.fixed_camera = std::array<double, 2>{500, 200};
  simworld::create(world_path(), s,
                   {{"A1_S4_S1", {406, 72, 0}, {}}, {"A1_S4_S2", {366, 72, 0}, {}}, {"TapeIn1_Cell1", {184, 200, 0}, {}}});
  return s;
}

// Nozzle 1's rotation axis standing at `deg`.
void turn_nozzle_1(simworld::world& w, double deg) {
  simworld::axis_motion axes[5] = {};
  axes[4] = {deg * kUnitsPerDeg, deg * kUnitsPerDeg, 0, 0};
  w.set_axes(axes);
}

// The `count` new chips nozzle 1 takes from the cell, as each then lies on it, each let go away
// from every place.
std::vector<simworld::seat> new_chips(simworld::world& w, int count) {
  std::vector<simworld::seat> out;
  for (int k = 0; k < count; ++k) {
    w.take(1, 224, 200);
    out.push_back(*w.held(1));
    w.release(1, 0, 0);
  }
  return out;
}

}  // namespace

// A pocket's play: the nozzle takes a new chip off its axis by a seeded offset within the play on
// X and on Y, as it takes it turned by a seeded angle within the turn; the seed repeats both, and
// the play leaves the turns the seed draws as they were.
TEST(World, NewChipsLieTurnedAndOffCentreBySeededDrawsWithinTheWorldsTurnAndPlay) {
  test_home home;
  struct row {
    double turn;
    uint64_t seed;
    double play;
  };
  std::vector<std::vector<simworld::seat>> seen;
  for (const row r : {row{1, 7, 0}, row{1, 7, 0}, row{1, 8, 0}, row{8, 7, 0}, row{0, 7, 0}, row{1, 7, 0.5},
                      row{0, 7, 0.1}}) {
    SCOPED_TRACE(std::to_string(r.turn) + " " + std::to_string(r.seed) + " " + std::to_string(r.play));
    turning_setup(r.turn, r.seed, r.play);
    simworld::world w(world_path());
    EXPECT_EQ(w.turn_deg(), r.turn);
    EXPECT_EQ(w.play_mm(), r.play);
    const auto chips = new_chips(w, 40);
    double widest_turn = 0, widest_x = 0, widest_y = 0;
    for (const auto& c : chips) {
      EXPECT_LE(std::fabs(c.turn), r.turn);
      EXPECT_LE(std::fabs(c.dx), r.play);
      EXPECT_LE(std::fabs(c.dy), r.play);
      widest_turn = std::max(widest_turn, std::fabs(c.turn));
      widest_x = std::max(widest_x, std::fabs(c.dx));
      widest_y = std::max(widest_y, std::fabs(c.dy));
    }
    // Spread over the range, not one draw for every chip, and X apart from Y.
    EXPECT_GE(widest_turn, r.turn * 0.8);
    EXPECT_GE(widest_x, r.play * 0.8);
    EXPECT_GE(widest_y, r.play * 0.8);
    EXPECT_EQ(chips[0].turn != chips[1].turn, r.turn > 0);
    EXPECT_EQ(chips[0].dx != chips[1].dx, r.play > 0);
    EXPECT_EQ(chips[0].dx != chips[0].dy, r.play > 0);
    seen.push_back(chips);
  }
  const auto turns = [&](std::size_t i) {
    std::vector<double> out;
    for (const auto& c : seen[i]) out.push_back(c.turn);
    return out;
  };
  const auto xs = [&](std::size_t i) {
    std::vector<double> out;
    for (const auto& c : seen[i]) out.push_back(c.dx);
    return out;
  };
  EXPECT_EQ(turns(0), turns(1));
  EXPECT_NE(turns(0), turns(2));
  EXPECT_EQ(turns(0), turns(5));
  // The play scales one draw: the same chips lie in proportion.
  for (std::size_t k = 0; k < seen[6].size(); ++k) EXPECT_NEAR(xs(5)[k] / 0.5, xs(6)[k] / 0.1, 1e-9);
}

// Seen from above a positive rotation is counter-clockwise: a chip 0.2 mm off its nozzle's axis
// along X lies along Y once the nozzle has turned by 90 degrees. A chip keeps its turn relative
// to the nozzle that took it, the fixed camera sees it as it then lies, and a socket keeps it.
TEST(World, ANozzleTurnsItsChipAboutItsAxisAndASocketKeepsTheTurn) {
  test_home home;
  turning_setup(0);
  simworld::world w(world_path());
  ASSERT_TRUE(w.set_truth("TapeIn1_Cell1", 184.2, 200, 0));
  w.take(1, 224, 200);
  turn_nozzle_1(w, 90);
  EXPECT_NEAR(w.nozzle_angle(1, simworld::world::now_ns()), 90, 1e-9);
  EXPECT_EQ(w.nozzle_angle(2, simworld::world::now_ns()), 0);
  auto chip = w.held(1);
  ASSERT_TRUE(chip);
  EXPECT_NEAR(chip->dx, 0, 1e-9);
  EXPECT_NEAR(chip->dy, 0.2, 1e-9);
  EXPECT_NEAR(chip->turn, 90, 1e-9);
  // Turned to +3: the fixed camera sees it so, 0.2 mm along the turned X.
  turn_nozzle_1(w, 3);
  w.set_head_mm(540, 200);
  const simworld::view v = w.fixed_view(simworld::world::now_ns());
  EXPECT_FALSE(v.empty);
  EXPECT_NEAR(v.angle, 3, 1e-9);
  EXPECT_NEAR(v.dx * 1.0, 0.2 * std::cos(3 * std::numbers::pi / 180), 1e-9);
  EXPECT_NEAR(v.dy * 1.0, 0.2 * std::sin(3 * std::numbers::pi / 180), 1e-9);
  // Set down on the socket at +3 it keeps the turn there, and has no contact.
  w.release(1, 446 - 0.2, 72);
  ASSERT_TRUE(w.seated("A1_S4_S1"));
  EXPECT_NEAR(w.seated("A1_S4_S1")->turn, 3, 1e-9);
  EXPECT_FALSE(simworld::world::contact(*w.seated("A1_S4_S1")));
  // Taken again by a nozzle standing at -5, it is still turned +3; the nozzle back at 0 turns
  // it to +8.
  turn_nozzle_1(w, -5);
  w.take(1, 446, 72);
  EXPECT_NEAR(w.held(1)->turn, 3, 1e-9);
  turn_nozzle_1(w, 0);
  EXPECT_NEAR(w.held(1)->turn, 8, 1e-9);
  // Into the cell: its pocket squares it.
  w.release(1, 224, 200);
  EXPECT_EQ(w.seated("TapeIn1_Cell1")->turn, 0);

  struct row {
    simworld::seat chip;
    bool contact;
  };
  for (const row r : {row{{0.29, -0.29, 1.99}, true}, row{{0.31, 0, 0}, false}, row{{0, -0.31, 0}, false},
                      row{{0, 0, -2.01}, false}, row{{0, 0, 2.01}, false}}) {
    SCOPED_TRACE(std::to_string(r.chip.dx) + " " + std::to_string(r.chip.dy) + " " + std::to_string(r.chip.turn));
    EXPECT_EQ(simworld::world::contact(r.chip), r.contact);
  }
}

// A writer killed in the middle of a change leaves the counter odd: readers and writers give up
// with a clear error after the bound instead of spinning for ever.
TEST(World, ACounterLeftOddByAStoppedWriterEndsReadsAndWritesWithAnError) {
  test_home home;
  simworld::setup s;
  simworld::create(world_path(), s, taught());
  {
    simworld::world killed(world_path());
    killed.abandon_change();
  }
  std::string read_error, write_error;
  std::thread reader([&] {
    const simworld::world w(world_path());
    try {
      w.places();
    } catch (const simworld::stalled& e) {
      read_error = e.what();
    }
  });
  std::thread writer([&] {
    simworld::world w(world_path());
    try {
      w.set_head_mm(1, 2);
    } catch (const simworld::stalled& e) {
      write_error = e.what();
    }
  });
  reader.join();
  writer.join();
  EXPECT_NE(read_error.find("the world " + world_path() + " is stuck in a change"), std::string::npos) << read_error;
  EXPECT_EQ(write_error, read_error);
}

// The bound follows the tests' time scale, so that under a sanitizer on a busy machine a live
// writer is not taken for a stopped one; a scale that is no number from 1 to 1000 counts as 1.
TEST(World, TheStallBoundStretchesByTheTimeScale) {
  test_home home;
  scoped_env env;
  struct row {
    const char* scale;
    long ms;
  };
  for (const row r : {row{nullptr, 2000}, row{"", 2000}, row{"4", 8000}, row{"1.25", 2500}, row{"1000", 2000000},
                      row{"0.5", 2000}, row{"1001", 2000}, row{"4x", 2000}, row{"nan", 2000}}) {
    SCOPED_TRACE(r.scale ? r.scale : "unset");
    if (r.scale)
      env.set("KESTRANE_TIME_SCALE", r.scale);
    else
      env.unset("KESTRANE_TIME_SCALE");
    EXPECT_EQ(simworld::stall_bound().count(), r.ms);
  }
  // A reader gives up only after the stretched bound, and says how long it waited.
  env.set("KESTRANE_TIME_SCALE", "1.25");
  simworld::create(world_path(), simworld::setup{}, taught());
  simworld::world(world_path()).abandon_change();
  std::string said;
  try {
    simworld::world(world_path()).places();
  } catch (const simworld::stalled& e) {
    said = e.what();
  }
  EXPECT_NE(said.find("has stayed odd for 2.5 s"), std::string::npos) << said;
}

// The launcher's tool reads the turn, the play and the noise from the environment into the world,
// which --show names in its first line, and refuses what is no number in their range, naming the
// variable.
TEST(WorldTool, ReadsTheTurnThePlayAndTheNoiseAndRefusesValuesOutOfRange) {
  test_home home;
  struct row {
    const char* turn;
    const char* play;
    const char* noise;
    int exit;
    const char* said;  // on stderr for a refusal, else in the first line of --show
  };
  const auto optional = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (const row& r :
       {row{nullptr, nullptr, nullptr, 0, "seed 20240611, turn 1 degrees, play 0.1 mm, noise 2 grey levels\n"},
        row{"8", "0.5", "0", 0, ": seed 20240611, turn 8 degrees, play 0.5 mm, noise 0 grey levels\n"},
        row{"0", "0", "12.5", 0, ", turn 0 degrees, play 0 mm, noise 12.5 grey levels\n"},
        row{nullptr, "1", nullptr, 0, ", play 1 mm, "},
        row{"-1", nullptr, nullptr, 2, "KESTRANE_WORLD_TURN must be a number of degrees from 0 to 45"},
        row{"46", nullptr, nullptr, 2, "KESTRANE_WORLD_TURN must be"},
        row{"8deg", nullptr, nullptr, 2, "KESTRANE_WORLD_TURN must be"},
        row{nullptr, "-0.1", nullptr, 2, "KESTRANE_WORLD_PLAY must be a number of millimetres from 0 to 1"},
        row{nullptr, "1.5", nullptr, 2, "KESTRANE_WORLD_PLAY must be"},
        row{nullptr, "0.5mm", nullptr, 2, "KESTRANE_WORLD_PLAY must be"},
        row{nullptr, nullptr, "nan", 2, "KESTRANE_WORLD_NOISE must be a number of grey levels from 0 to 64"},
        row{nullptr, nullptr, "65", 2, "KESTRANE_WORLD_NOISE must be"}}) {
    SCOPED_TRACE(std::string(r.turn ? r.turn : "-") + " " + (r.play ? r.play : "-") + " " + (r.noise ? r.noise : "-"));
    std::remove(world_path().c_str());
    child_process tool({WORLD_PROGRAM, "--model", "tq05a", "--out", world_path()},
                       {{"KESTRANE_WORLD_TURN", optional(r.turn)},
                        {"KESTRANE_WORLD_PLAY", optional(r.play)},
                        {"KESTRANE_WORLD_NOISE", optional(r.noise)}},
                       home.root() / "tool");
    ASSERT_EQ(tool.wait_exit(), r.exit) << tool.err();
    if (r.exit != 0) {
      EXPECT_NE(tool.err().find(r.said), std::string::npos) << tool.err();
      continue;
    }
    child_process show({WORLD_PROGRAM, "--show", world_path()}, {}, home.root() / "show");
    ASSERT_EQ(show.wait_exit(), 0) << show.err();
    const std::string first = show.out().substr(0, show.out().find('\n') + 1);
    EXPECT_EQ(first.rfind("world " + world_path() + ": ", 0), 0u) << first;
    EXPECT_NE(first.find(r.said), std::string::npos) << first;
  }
}
