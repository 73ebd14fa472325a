// The tube input: which cell it picks from, barred cells, the spacing of picks from one
// cell, and the chip counters per cell against the capacity.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_clock.h"
#include "tube_fixture.h"

using namespace media_test;
using namespace std::chrono_literals;

// Exercises the input medium from choosing a cell to counting the picks. Pick_Current() takes the
// cells that are in use and not barred, and the medium's counter modulo their number selects one;
// Pick_Next() then books the pick on that cell and advances the counter. Pick_Skip() bars a cell,
// and BeginPick() frees those barred for too long, while BeginCellPick() spaces picks from one
// cell. The counts are kept in the running store under the medium's tag, where the tests also read
// and write them directly.
TEST_F(tube, TheInputRotatesOverTheUsedUnbarredCells) {
  struct {
    const char* what;
    int cells;
    std::vector<int> unused;
    std::vector<int> barred;
    // Index into the cells that are left, counted from 0. With Cell2 barred of four, 5 % 3 = 2
    // selects the third of Cell1, Cell3 and Cell4. With Cell2, Cell4 and Cell6 left, 2 % 3 = 2
    // selects Cell6. A counter of -1 must wrap to 7 and give Cell8, although % on signed numbers
    // yields -1.
    int64_t counter;
    std::string expected;  // empty: no cell to pick from
  } cases[] = {
      {"all eight, counter 11", 8, {}, {}, 11, "Cell4"},
      {"Cell2 barred of four", 4, {}, {2}, 5, "Cell4"},
      {"unused and barred mixed", 6, {1, 5}, {3}, 2, "Cell6"},
      {"a counter stored negative", 8, {}, {}, -1, "Cell8"},
      {"no cell used", 4, {1, 2, 3, 4}, {}, 0, ""},
      {"every used cell barred", 3, {3}, {1, 2}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = make_in(c.cells);
    in->Reset();
    // Begin() unbars every cell, so the bars of the case can only be set after it.
    in->Begin();
    unuse(*in, c.unused);
    for (int n : c.barred) in->Pick_Skip(cell(*in, n));
    in->count_set(c.counter);
    if (c.expected.empty()) {
      EXPECT_TRUE(expect_botex(BE_GENERIC, "All tube/in cell disabled, or blocked by pick failure.",
                               [&] { in->Pick_Current(); }));
      // The refusal must leave the counter alone, or the rotation would shift by one for each
      // failed attempt.
      EXPECT_EQ(in->count_get(), c.counter);
      EXPECT_EQ(in->pick_next_get(), 0);
    } else {
      EXPECT_EQ(in->Pick_Current()->GetSlotName(), c.expected);
    }
    // The used mark is stored and so outlives this medium; without putting it back, the next case
    // would start with cells missing.
    for (int n = 1; n <= c.cells; ++n) {
      cell(*in, n)->Use(true);
      cell(*in, n)->Sync_Used();
    }
  }
}

TEST_F(tube, SuccessivePicksVisitTheCellsInTurnAndABarredCellDropsOut) {
  auto in = make_in(3);
  std::string order;
  for (int i = 0; i < 4; ++i) {
    // Pick_Current() only looks. The turn moves on when Pick_Next() books the pick, so both calls
    // are needed for each step.
    auto next = in->Pick_Current();
    order += next->GetSlotName() + " ";
    in->Pick_Next(next);
  }
  EXPECT_EQ(order, "Cell1 Cell2 Cell3 Cell1 ");
  // Barred, Cell2 leaves the turn at once: counters 4 and 5 go to Cell1 and Cell3.
  in->Pick_Skip(cell(*in, 2));
  // The counter is 4 and two cells are left, so 4 % 2 = 0 gives Cell1; with Cell2 still in the
  // turn, 4 % 3 = 1 would have given Cell2. After the next pick 5 % 2 = 1 gives Cell3.
  EXPECT_EQ(in->Pick_Current()->GetSlotName(), "Cell1");
  in->Pick_Next(in->Pick_Current());
  EXPECT_EQ(in->Pick_Current()->GetSlotName(), "Cell3");
}

TEST_F(tube, BeginEndAndResetUnbarEveryCell) {
  for (const char* op : {"Begin", "End", "Reset"}) {
    SCOPED_TRACE(op);
    auto in = make_in(2);
    // At counter 0 the first available cell is chosen, so the answer changes from Cell1 to Cell2
    // with the bar and back again without it.
    in->count_set(0);
    in->Pick_Skip(cell(*in, 1));
    // Makes sure the bar works before the operation that lifts it, since otherwise the last check
    // would prove nothing.
    ASSERT_EQ(in->Pick_Current()->GetSlotName(), "Cell2");
    if (std::string(op) == "Begin") in->Begin();
    if (std::string(op) == "End") in->End();
    if (std::string(op) == "Reset") in->Reset();
    EXPECT_EQ(in->Pick_Current()->GetSlotName(), "Cell1");
  }
}

// On the test clock: a block's age is what the pauses let pass, however slow the machine.
TEST_F(tube, BeginPickReleasesBlocksOlderThanTheBlockedTime) {
  // Set up before any cell is barred, so that the bars and the pauses are measured on the same
  // clock.
  test_clock clock;
  machine_conf.tubein_blocked_time = 3600000;  // an hour
  auto in = make_in(3);
  in->Pick_Skip(cell(*in, 1));
  in->Pick_Skip(cell(*in, 2));
  clock.pass(40min);
  // Had the second bar not restarted the time, Cell2 would be 80 minutes old as well, past the
  // hour, and would turn up in the loop below at counter 1.
  in->Pick_Skip(cell(*in, 2));  // renewed: its time starts again
  in->Pick_Skip(cell(*in, 3));
  clock.pass(40min);
  in->BeginPick();
  // Cell1 was barred 80 minutes ago and is free again; Cell2 and Cell3 only 40 minutes ago.
  for (int64_t counter : {0, 1, 2}) {
    // With only one cell free every counter value leads to it, so three different counters show
    // that neither Cell2 nor Cell3 is back.
    in->count_set(counter);
    EXPECT_EQ(in->Pick_Current()->GetSlotName(), "Cell1");
  }

  // A block time no pause reaches keeps every block.
  machine_conf.tubein_blocked_time = 2000000000;  // over three weeks
  // Cell2 and Cell3 are still barred from above, so this bar leaves no cell at all.
  in->Pick_Skip(cell(*in, 1));
  clock.pass(24h);
  in->BeginPick();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "All tube/in cell disabled, or blocked by pick failure.",
                           [&] { in->Pick_Current(); }));
}

TEST_F(tube, PicksFromOneCellAreSpacedByTheCellWait) {
  test_clock clock;
  auto in = make_in(2);
  options_set_tube_in_cell_wait(1000);
  log_capture log;

  // A cell never picked has waited since the clock began.
  in->BeginCellPick(0, "Cell1");
  EXPECT_FALSE(log.contains("cell: Cell1, wait: "));
  // asked() lists the pauses requested from the clock; an empty list means the pick went ahead
  // without one.
  EXPECT_TRUE(clock.asked().empty());

  const auto first = sleep_clock_now();
  in->BeginCellPick(0, "Cell2");
  clock.pass(300ms);
  // The first argument differs from the pick before and the name is the same, so the spacing
  // follows the cell's name.
  in->BeginCellPick(1, "Cell2");
  // The pick paused for what was left of the second, and no more.
  ASSERT_EQ(clock.asked().size(), 1u);
  // Of the 1000 ms, 300 had passed, which leaves at most 700 to wait. A pause of the full second
  // would mean the time since the last pick was ignored.
  EXPECT_LE(clock.asked()[0], 700ms);
  EXPECT_GT(clock.asked()[0], 0ms);
  EXPECT_GE(sleep_clock_now() - first, 1000ms);
  EXPECT_TRUE(log.contains("cell: Cell2, wait: "));

  // A wait of 0 never sleeps, even right after a pick.
  log.clear();
  // Forgets the earlier pause, so that the empty list below speaks for the next pick alone.
  clock.clear();
  options_set_tube_in_cell_wait(0);
  in->BeginCellPick(0, "Cell2");
  EXPECT_FALSE(log.contains("cell: Cell2, wait: "));
  EXPECT_TRUE(clock.asked().empty());
}

TEST_F(tube, OnTheSimulatedCardPicksAreNotSpaced) {
  auto in = make_in(1);
  options_set_tube_in_cell_wait(600000);  // ten minutes
  machine_conf.comizoa_mounted = "fake";
  // No test clock is in place here, so a wait would be a real one of ten minutes and run past the
  // bound of ends(). The medium is captured by value, because a thread that did not end is
  // detached and must keep it alive.
  EXPECT_TRUE(ends([in] {
    in->BeginCellPick(0, "Cell1");
    in->BeginCellPick(0, "Cell1");
  }));
}

TEST_F(tube, APickCountsOnItsCellAndTheMedium) {
  auto in = make_in(8);
  in->Pick_Next(cell(*in, 3));
  in->Pick_Next(cell(*in, 3));
  in->Pick_Next(cell(*in, 8));
  // The default of -1 tells a key that was not written from a count of 0.
  EXPECT_EQ(running_get_int("TubeIn1.Cell3.count", -1), 2);
  EXPECT_EQ(in->count_get(), 3);
  EXPECT_EQ(in->pick_next_get(), 3);
  // Cells without a pick are listed too, with 0.
  EXPECT_EQ(in->get_cell_counters(), (std::map<std::string, int>{{"Cell1", 0}, {"Cell2", 0}, {"Cell3", 2}, {"Cell4", 0},
                                                                  {"Cell5", 0}, {"Cell6", 0}, {"Cell7", 0}, {"Cell8", 1}}));
  // A pick booked on no cell is refused before anything is counted.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "invalid slot:  @ TubeIn1", [&] { in->Pick_Next(nullptr); }));
  EXPECT_EQ(in->count_get(), 3);
}

TEST_F(tube, TheRemnantIsTheCapacityLessEveryCellsCount) {
  auto in = make_in(4);
  unuse(*in, {2});  // counted all the same
  in->iocap_set(100);
  // Written past the medium, so Remnant() has to read the stored counts afresh: 100 - 30 - 20 =
  // 50. Leaving out the unused Cell2 would give 70.
  running_set_int("TubeIn1.Cell1.count", 30);
  running_set_int("TubeIn1.Cell2.count", 20);
  EXPECT_EQ(in->Remnant(), 50);
  EXPECT_FALSE(in->Pick_Endp());
  running_set_int("TubeIn1.Cell4.count", 50);
  // 30 + 20 + 50 uses up the capacity of 100, and the medium is at its end as soon as the remnant
  // is 0.
  EXPECT_TRUE(in->Pick_Endp());

  event_log<KIO_SIG> events(*in);
  in->count_set(7);
  in->Reset();
  // Reset() clears the counts and keeps the capacity.
  EXPECT_EQ(in->Remnant(), 100);
  EXPECT_EQ(in->count_get(), 0);
  EXPECT_EQ(running_get_int("TubeIn1.Cell1.count", -1), 0);
  // The log was attached before count_set(7), so setting the counter raises no event and the reset
  // raises exactly one.
  EXPECT_EQ(events.codes(), std::vector<KIO_SIG>{KS_RESET});
}

TEST_F(tube, APostedCapacityResetsTheMediumAndAnythingElseChangesNothing) {
  struct {
    std::string js;
    bool applied;
    // A missing use_capacity counts as true, and so does one that is not a boolean, such as "no".
    // The capacity itself must be a number, or nothing is applied.
    bool use;
    bool bad_json;
  } cases[] = {
      {R"({"capacity":50})", true, true, false},
      {R"({"capacity":50,"use_capacity":false})", true, false, false},
      {R"({"capacity":50,"use_capacity":"no"})", true, true, false},
      {R"({"capacity":"50"})", false, false, false},
      {R"({"capacity":null})", false, false, false},
      {"not json", false, false, true},
      {"[50]", false, false, false},
      {"50", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.js);
    for (auto in : {std::static_pointer_cast<CKio>(make_in(2)), std::static_pointer_cast<CKio>(make_out(2))}) {
      SCOPED_TRACE(in->KioTag());
      // Start values that no post asks for, so each one found changed or unchanged afterwards is
      // clearly the work of post().
      in->use_iocap_set(false);
      in->iocap_set(7);
      in->count_set(3);
      running_set_int(in->KioTag() + ".Cell1.count", 3);
      event_log<KIO_SIG> events(*in);
      log_capture log;

      EXPECT_NO_THROW(in->post(c.js));
      ASSERT_FALSE(events.codes().empty());
      EXPECT_EQ(events.codes().back(), KS_COUNTER);
      // Only text that does not parse is logged. "[50]" and "50" are valid JSON without being
      // objects, and are passed over silently.
      EXPECT_EQ(log.contains("bad json: " + as_quoted(c.js) + " [ "), c.bad_json);
      if (c.applied) {
        EXPECT_EQ(in->iocap_get(), 50);
        EXPECT_EQ(in->use_iocap_get(), c.use);
        EXPECT_EQ(in->count_get(), 0);
        EXPECT_EQ(running_get_int(in->KioTag() + ".Cell1.count", -1), 0);
      } else {
        // Even a post that changes nothing is answered with one KS_COUNTER. For an applied one
        // only the last event is checked, leaving room for those of the reset before it.
        EXPECT_EQ(events.codes(), std::vector<KIO_SIG>{KS_COUNTER});
        EXPECT_EQ(in->iocap_get(), 7);
        EXPECT_FALSE(in->use_iocap_get());
        EXPECT_EQ(in->count_get(), 3);
        EXPECT_EQ(running_get_int(in->KioTag() + ".Cell1.count", -1), 3);
      }
    }
  }
}

TEST_F(tube, ACellNumberStoredOutOfRangeFailsTheLoad) {
  auto in = make_in(8);
  // The values just outside the accepted range of 1 to 8.
  for (int stored : {0, 9}) {
    SCOPED_TRACE(stored);
    store_out_of_range("io_tubein_cell_number", stored);
    // The number is read and checked at each call, so a medium that loaded well still fails once
    // the stored value is bad.
    EXPECT_TRUE(expect_botex(BE_GENERIC, "bad arguments.", [&] { in->GetCellNo(); }));
    EXPECT_TRUE(expect_botex(BE_GENERIC, "bad arguments.", [&] { in->conf_load(); }));
  }
}

TEST_F(tube, TheInputAsksForItsTubesToBeReplacedByHand) {
  auto in = make_in(1);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Please replace the TubeIn1 with a new one.", [&] { in->eXchng(); }));
}

TEST_F(tube, ThreadsPickingBarringAndResettingLoseNoCount) {
  auto in = make_in(4);
  // With no time to sit out, the BeginPick() of any thread can lift the bars of the others, which
  // makes the threads contend for the bars as well as the counts.
  machine_conf.tubein_blocked_time = 0;
  constexpr int per_thread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Each thread books on a cell of its own, so each cell must end at exactly 200, while the
        // medium's counter is shared by all four and must reach 800.
        in->Pick_Next(cell(*in, t + 1));
        if (i % 10 == 0) in->Pick_Skip(cell(*in, t + 1));
        in->BeginPick();
        // All four cells can be barred at the same moment, and Pick_Current() then throws. The
        // exception has to be caught here, because leaving the thread function would end the
        // program.
        try {
          in->Pick_Current();
        } catch (const botex&) {  // every cell barred for a moment
        }
        (void)in->get_cell_counters();
        (void)in->Remnant();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(in->count_get(), 4 * per_thread);
  for (const auto& [name, count] : in->get_cell_counters()) EXPECT_EQ(count, per_thread) << name;

  // Resets beside the picks: no deadlock, and the counts end where the last reset left them.
  threads.clear();
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) in->Pick_Next(cell(*in, t + 1));
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) in->Reset();
  });
  for (auto& t : threads) t.join();
  // Picks may still land after the last reset of the resetting thread, so only a reset after the
  // joins gives a certain zero.
  in->Reset();
  EXPECT_EQ(in->count_get(), 0);
  for (const auto& [name, count] : in->get_cell_counters()) EXPECT_EQ(count, 0) << name;
}
