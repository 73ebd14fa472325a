// The tape output base: the placing pass (which cell each chip goes to, when the tape
// advances), its checks of the feeder, the number of cells and the reel description.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media_fixture.h"
#include "options/options.h"
#include "support/log_capture.h"

namespace {

using namespace media_test;

// Records what the base asks of the feeder; answers as told.
class recording_tape : public CTapeOut {
 public:
  recording_tape() : CTapeOut("TapeOut1/test", "TapeOut1"), events(*this) {}
  void Close() override {}
  int IoReady() override {
    calls.push_back("IoReady");
    return ready;
  }
  void Step(int n) override {
    calls.push_back("Step(" + std::to_string(n) + ")");
    steps.push_back(n);
  }
  std::pair<bool, std::string> Last_Error() override {
    calls.push_back("Last_Error");
    // The failure is handed out once and replaced by success, so a test can tell whether the base
    // has fetched it.
    return std::exchange(error, {true, ""});
  }
  bool Wait() override {
    calls.push_back("Wait");
    return wait_ok;
  }
  int ready = 1;
  bool wait_ok = true;
  std::pair<bool, std::string> error{true, ""};
  std::vector<std::string> calls;
  std::vector<int> steps;
  event_log<KIO_SIG> events;
};

class tape_out : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    // The base learns through this hook how many chips are still on the nozzles. The lambda holds
    // the fixture's this pointer, so TearDown() takes it out before the fixture is destroyed.
    reelout_set_used_nozzles([this] { return chips_on_nozzles; });
    tape = std::make_shared<recording_tape>();
  }
  void TearDown() override { reelout_set_used_nozzles(nullptr); }

  // One placing pass of `chips` chips as the run makes it: the cell names placed into and the
  // steps asked of the feeder after each chip (-1: none).
  struct pass_t {
    std::vector<std::string> cells;
    std::vector<std::vector<int>> steps_after;
    int end_step = -1;
  };
  // Calls the tape in the order of a run: BeginPlace(), then for each chip Place_Current(),
  // BeginCellPlace(), Place_Next(), EndCellPlace() and AfterCellPlace(), and EndPlace() last. The
  // EXPECTs inside do not stop the pass, so a wrong return value still yields a complete record.
  pass_t place(int chips) {
    pass_t pass;
    chips_on_nozzles = chips;
    EXPECT_EQ(tape->BeginPlace(), 0);
    for (int i = 0; i < chips; ++i) {
      auto cell = tape->Place_Current();
      pass.cells.push_back(cell->GetSlotName());
      EXPECT_EQ(tape->BeginCellPlace(i + 1, cell->GetSlotName()), 0);
      // The chip leaves the nozzle before Place_Next() and EndCellPlace(), so both see the number
      // still to be placed. After the last chip that is 0, and the advance is left to EndPlace().
      --chips_on_nozzles;
      tape->Place_Next(cell);
      // Cleared here so that steps_after holds what EndCellPlace() asks for and nothing from the
      // calls before it.
      tape->steps.clear();
      EXPECT_EQ(tape->EndCellPlace(i + 1, cell->GetSlotName()), 0);
      pass.steps_after.push_back(tape->steps);
      EXPECT_EQ(tape->AfterCellPlace(i + 1, cell->GetSlotName()), 0);
    }
    tape->steps.clear();
    EXPECT_EQ(tape->EndPlace(), 0);
    // EndPlace() calls Step() exactly once, even for a pass without chips, where the count is 0.
    EXPECT_EQ(tape->steps.size(), 1u);
    if (!tape->steps.empty()) pass.end_step = tape->steps[0];
    return pass;
  }

  int chips_on_nozzles = 0;
  std::shared_ptr<recording_tape> tape;
};

// With 2 cells and 4 chips, the first chip goes to Cell1 and the second to Cell2. The cells are
// now full with chips left, so the tape moves by 1 and Cell2 is free again; the third chip does
// the same. The fourth is the last, so EndPlace() moves out both filled pockets. In these rows the
// steps add up to the chips: 1 + 1 + 2 = 4.
TEST_F(tape_out, PlacingPassFillsTheCellsAndAdvancesTheTape) {
  using V = std::vector<int>;
  struct row {
    int cells, chips;
    std::vector<std::string> placed;
    std::vector<V> steps_after;
    int end_step;
  };
  const row rows[] = {
      {2, 4, {"Cell1", "Cell2", "Cell2", "Cell2"}, {V{}, V{1}, V{1}, V{}}, 2},
      {4, 3, {"Cell1", "Cell2", "Cell3"}, {V{}, V{}, V{}}, 3},
      {1, 3, {"Cell1", "Cell1", "Cell1"}, {V{1}, V{1}, V{}}, 1},
      {3, 0, {}, {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.cells << " cells, " << r.chips << " chips");
    options_io_put_int("io_reelout_cell_number", r.cells);
    tape->conf_load();
    ASSERT_EQ(static_cast<int>(tape->GetSlotMap().size()), r.cells);
    // The tape is kept from row to row and its counter goes on, so the check is on the growth
    // during this pass.
    const int count_before = static_cast<int>(tape->count_get());
    const auto pass = place(r.chips);
    EXPECT_EQ(pass.cells, r.placed);
    EXPECT_EQ(pass.steps_after, r.steps_after);
    EXPECT_EQ(pass.end_step, r.end_step);
    EXPECT_EQ(tape->pending_steps(), 0);
    EXPECT_EQ(tape->count_get(), count_before + r.chips);
  }
}

TEST_F(tape_out, BeginPlaceMovesOutPocketsLeftFromAnEarlierPass) {
  tape->conf_load();
  EXPECT_EQ(tape->BeginPlace(), 0);
  // With no pockets pending, BeginPlace() asks nothing of the feeder, not even a Step(0).
  EXPECT_TRUE(tape->calls.empty());

  tape->pending_steps_set(2);
  tape->Reset();  // a reset of the medium leaves the count of filled pockets
  EXPECT_EQ(tape->pending_steps(), 2);
  log_capture log;
  EXPECT_EQ(tape->BeginPlace(), 0);
  EXPECT_EQ(tape->steps, std::vector<int>{2});
  EXPECT_EQ(tape->pending_steps(), 0);
  EXPECT_TRUE(log.contains("Extra reelout steps: 2"));
}

TEST_F(tape_out, PlaceCurrentOutsideTheCellsIsALogicError) {
  options_io_put_int("io_reelout_cell_number", 3);
  tape->conf_load();
  // The number of pending pockets picks the cell, with 0 standing for Cell1. For three cells 0 to
  // 2 are valid, so 3 is the first value past the end and -1 the first below.
  for (int k : {3, -1}) {
    tape->pending_steps_set(k);
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Logic Error @ reelout, left(" + std::to_string(k) + ") for slots(3).",
                             [&] { tape->Place_Current(); }));
  }
}

TEST_F(tape_out, BeginDropsAnOldErrorAndRequiresAReadyFeeder) {
  tape->error = {false, "old"};
  tape->Begin();
  // Last_Error() is called for its side effect of clearing the failure, and its result does not
  // stop Begin(). Readiness is asked after it.
  EXPECT_EQ(tape->calls, (std::vector<std::string>{"Last_Error", "IoReady"}));
  EXPECT_EQ(tape->BeginCellPlace(1, "Cell1"), 0);  // the old error is gone

  tape->ready = 0;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Tape Out Not IoReady: TapeOut1", [&] { tape->Begin(); }));
}

TEST_F(tape_out, BeginCellPlaceWaitsAndRaisesTheLastAdvancesFailureOnce) {
  tape->wait_ok = false;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeOut1 / Failed to wait.", [&] { tape->BeginCellPlace(1, "Cell1"); }));

  tape->wait_ok = true;
  tape->error = {false, "jammed"};
  tape->calls.clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeOut1 / Found an error during last step operation: jammed",
                           [&] { tape->BeginCellPlace(1, "Cell1"); }));
  // The wait comes first, so the last advance has ended before its result is read.
  EXPECT_EQ(tape->calls, (std::vector<std::string>{"Wait", "Last_Error"}));
  // Last_Error() gave the failure away in the call above, so the same chip can be tried again.
  EXPECT_EQ(tape->BeginCellPlace(1, "Cell1"), 0);
}

TEST_F(tape_out, CellCountComesFromTheOption) {
  EXPECT_EQ(tape->GetCellNo(), 4);
  tape->conf_load();
  std::vector<std::string> names;
  for (const auto& [name, cell] : tape->GetSlotMap()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Cell1", "Cell2", "Cell3", "Cell4"}));
  options_io_put_int("io_reelout_cell_number", 2);
  // Loading again rebuilds the cells for the new count: two remain of the four.
  tape->conf_load();
  EXPECT_EQ(tape->GetSlotMap().size(), 2u);
  // The two values lie just outside the range: 1 and 4 are both accepted in these tests.
  for (int bad : {0, 5}) {
    options_io_put_int("io_reelout_cell_number", bad);
    EXPECT_EQ(catch_any([&] { tape->GetCellNo(); }).text, "bad arguments.") << bad;
  }
}

// An integer use_capacity is taken as a truth value here, so 0 switches off and 2 switches on, and
// it works without a capacity. It then leaves the capacity at 5 and the count at 2, with no reset.
// Text that is not JSON changes nothing but still ends with the counter event.
TEST_F(tape_out, PostDescribesTheReelAndAlwaysTellsTheCounter) {
  struct row {
    const char* name;
    std::string text;
    bool use;
    int capacity;
    int resets;
  };
  const row rows[] = {
      {"capacity", R"({"capacity":300})", true, 300, 1},
      {"use false", R"({"capacity":300,"use_capacity":false})", false, 300, 1},
      {"integer use alone", R"({"use_capacity":0})", false, 5, 0},
      {"integer use on", R"({"use_capacity":2})", true, 5, 0},
      {"reels", R"({"reels":[{"qty":100},{"qty":"7"},{},{"qty":50}]})", true, 150, 1},
      {"not json", "{capacity:", false, 5, 0},
  };
  tape->conf_load();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tape->use_iocap_set(false);
    tape->iocap_set(5);
    tape->count_set(2);
    tape->events.clear();
    tape->post(r.text);
    EXPECT_EQ(tape->use_iocap_get(), r.use);
    EXPECT_EQ(tape->iocap_get(), r.capacity);
    EXPECT_EQ(tape->count_get(), r.resets > 0 ? 0 : 2);
    const auto codes = tape->events.codes();
    // back() on an empty vector is undefined, so this has to be an ASSERT.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), KS_COUNTER);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), KS_RESET), r.resets);
  }

  // The same integer flag on a tape input changes nothing.
  class quiet_in : public CTapeIn {
   public:
    quiet_in() : CTapeIn("TapeIn1/test", "TapeIn1") {}
    int Step() override { return 0; }
    int Stop() override { return 0; }
    void Wait() override {}
  };
  auto in = std::make_shared<quiet_in>();
  // Set to true first, so that an ignored 0 can be told from one that was applied.
  in->use_iocap_set(true);
  in->post(R"({"use_capacity":0})");
  EXPECT_TRUE(in->use_iocap_get());
}

TEST_F(tape_out, PostOfANonObjectRaisesWithoutTheCounterEvent) {
  tape->events.clear();
  const auto t = catch_any([&] { tape->post("[1,2]"); });
  EXPECT_TRUE(t.thrown);
  EXPECT_FALSE(t.botex);
  // The exception leaves post() before the counter event that closes the other posts.
  EXPECT_TRUE(tape->events.codes().empty());
  // What came before the bad element stays applied.
  EXPECT_TRUE(catch_any([&] { tape->post(R"({"capacity":7,"reels":[3]})"); }).thrown);
  EXPECT_EQ(tape->iocap_get(), 7);
}

TEST_F(tape_out, ExchangeAsksToReplaceTheReel) {
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Please replace the TapeOut1 with a new one.", [&] { tape->eXchng(); }));
}

}  // namespace
