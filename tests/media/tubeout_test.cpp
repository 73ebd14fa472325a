// The tube output: which cell it places into, the spacing of places into one cell, the
// emptied inlets and the free space against the capacity.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_clock.h"
#include "tube_fixture.h"

using namespace media_test;
using namespace std::chrono_literals;

// Exercises the output medium: Place_Current() selects a cell in use by the medium's counter
// modulo the number of such cells, and Place_Next() books the place on the cell and on the medium.
// BeginCellPlace() spaces places into one cell, and EndCellPlace() empties the inlets afterwards.
// The free space is the capacity less the counts kept for the cells in the running store, so a
// reset of the counts gives it all back.
TEST_F(tube, TheOutputRotatesOverTheUsedCells) {
  auto out = make_out(8);
  unuse(*out, {1, 3, 4, 6, 8});  // used: Cell2, Cell5, Cell7
  // Sets the medium's counter only, not the cells' counts. With Cell2, Cell5 and Cell7 in use, 7 %
  // 3 = 1 selects Cell5.
  out->count_set(7);
  EXPECT_EQ(out->Place_Current()->GetSlotName(), "Cell5");

  std::string order;
  for (int i = 0; i < 4; ++i) {
    auto next = out->Place_Current();
    order += next->GetSlotName() + " ";
    out->Place_Next(next);
  }
  // Counters 7 to 10 leave the remainders 1, 2, 0 and 1. Cell5 therefore gets two of the four
  // places, and the counter ends at 11.
  EXPECT_EQ(order, "Cell5 Cell7 Cell2 Cell5 ");
  EXPECT_EQ(running_get_int("TubeOut1.Cell5.count", -1), 2);
  EXPECT_EQ(out->count_get(), 11);

  unuse(*out, {2, 5, 7});
  EXPECT_TRUE(expect_botex(BE_GENERIC, "All tube/out cell disabled.", [&] { out->Place_Current(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "invalid slot:  @ TubeOut1", [&] { out->Place_Next(nullptr); }));
}

TEST_F(tube, TheFreeSpaceIsTheCapacityLessEveryCellsCount) {
  auto out = make_out(4);
  out->iocap_set(40);
  running_set_int("TubeOut1.Cell1.count", 15);
  running_set_int("TubeOut1.Cell4.count", 25);
  // 40 - 15 - 25 = 0, and a free space of 0 already counts as the end.
  EXPECT_EQ(out->Unoccupied(), 0);
  EXPECT_EQ(out->Remnant(), 0);
  EXPECT_TRUE(out->Place_Endp());

  out->Reset();
  EXPECT_EQ(out->Unoccupied(), 40);
  EXPECT_FALSE(out->Place_Endp());
  EXPECT_EQ(out->get_cell_counters(),
            (std::map<std::string, int>{{"Cell1", 0}, {"Cell2", 0}, {"Cell3", 0}, {"Cell4", 0}}));
}

TEST_F(tube, AfterAPlaceNoInletHoldsAChip) {
  auto out = make_out(3);
  load_new_parcel(*cell(*out, 1));
  load_new_parcel(*cell(*out, 3));
  // Only Cell1 is named, yet Cell3 must lose its chip too: the call empties every inlet, not just
  // the one placed into.
  EXPECT_EQ(out->EndCellPlace(0, "Cell1"), 0);
  for (const auto& c : out->key_cells()) EXPECT_FALSE(c->Payload()) << c->GetSlotName();
  EXPECT_EQ(out->EndCellPlace(0, "Cell1"), 0);  // nothing to empty
}

// The spacing pauses through the program's one pause: the test clock stands in for it.
TEST_F(tube, PlacesIntoOneCellAreSpacedByTheCellWait) {
  auto out = make_out(2);
  options_set_tube_out_cell_wait(1000);
  {
    // Lives in a block of its own, so the checks after it run on the real clock, where a wait
    // would hold the thread up.
    test_clock clock;
    const auto first = sleep_clock_now();
    out->BeginCellPlace(0, "Cell1");
    clock.pass(300ms);
    // 300 ms of the 1000 have passed, so at most 700 remain to be asked for. The name decides, not
    // the first argument, which differs here.
    out->BeginCellPlace(1, "Cell1");
    ASSERT_EQ(clock.asked().size(), 1u);
    EXPECT_LE(clock.asked()[0], 700ms);
    EXPECT_GE(sleep_clock_now() - first, 1000ms);
  }

  // Neither a wait of 0 nor the simulated card sleeps, right after a place.
  options_set_tube_out_cell_wait(0);
  EXPECT_TRUE(ends([out] { out->BeginCellPlace(0, "Cell1"); }));
  // Ten minutes, far too long to go unnoticed if the simulated card did not skip the wait.
  options_set_tube_out_cell_wait(600000);
  machine_conf.comizoa_mounted = "fake";
  EXPECT_TRUE(ends([out] { out->BeginCellPlace(0, "Cell1"); }));
}

TEST_F(tube, ACellNumberStoredOutOfRangeFailsTheOutputsLoad) {
  auto out = make_out(8);
  // The medium was built with a good number, so both calls fail on the value stored now.
  store_out_of_range("io_tubeout_cell_number", 12);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "bad arguments.", [&] { out->GetCellNo(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "bad arguments.", [&] { out->conf_load(); }));
}

TEST_F(tube, TheOutputAsksForItsTubesToBeReplacedByHand) {
  auto out = make_out(1);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Please replace the TubeOut1 with a new ones.", [&] { out->eXchng(); }));
}

TEST_F(tube, ThreadsPlacingAndResettingTheOutputLoseNoCount) {
  auto out = make_out(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // One cell per thread: 200 on each cell, and 600 on the counter they share.
        out->Place_Next(cell(*out, t + 1));
        (void)out->Place_Current();
        (void)out->Unoccupied();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(out->count_get(), 600);
  for (const auto& [name, count] : out->get_cell_counters()) EXPECT_EQ(count, 200) << name;

  threads.clear();
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) out->Place_Next(cell(*out, t + 1));
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) out->Reset();
  });
  for (auto& t : threads) t.join();
  // A place can follow the last concurrent reset, so the counts are certain only after one more
  // reset with the threads joined.
  out->Reset();
  for (const auto& [name, count] : out->get_cell_counters()) EXPECT_EQ(count, 0) << name;
}
