// The tape input base: its single cell, the reel description it takes, the replace prompt
// and how it ties its feeder into the pick protocol.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "media/kio_reelin.h"
#include "media_fixture.h"
#include "options/options.h"
#include "support/log_capture.h"

namespace {

using namespace media_test;

// Counts what the pick protocol asks of the feeder.
class counting_tape : public CTapeIn {
 public:
  // events is declared last, so the log is attached once the base and the three counters are in
  // place.
  counting_tape(const std::string& name, const std::string& tag) : CTapeIn(name, tag), events(*this) {}
  // The comma operator counts the call and still returns 0, which the pick test expects back from
  // AfterCellPick().
  int Step() override { return ++steps, 0; }
  int Stop() override { return ++stops, 0; }
  void Wait() override { ++waits; }
  int steps = 0, stops = 0, waits = 0;
  event_log<KIO_SIG> events;
};

class tape_in : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    tape = std::make_shared<counting_tape>("TapeIn1/test", "TapeIn1");
  }
  std::shared_ptr<counting_tape> tape;
};

TEST_F(tape_in, HasOneCellUnlessTheStoredCountIsBad) {
  EXPECT_EQ(tape->GetCellNo(), 1);
  tape->conf_load();
  ASSERT_EQ(tape->GetSlotMap().size(), 1u);
  EXPECT_EQ(tape->GetSlotMap().begin()->first, "Cell1");

  // The same tape object now throws, so the option is read at the call and not kept from
  // conf_load().
  options_io_put_int("io_reelin_cell_number", 3);
  EXPECT_EQ(catch_any([&] { tape->GetCellNo(); }).text, "bad arguments.");
}

struct post_case {
  const char* name;
  std::string text;
  bool applied;  // false: nothing changes
  bool use = false;
  int capacity = 0;
};

// The "reels" row adds up numeric qty values: 100 + 50 = 150, while the text "7" and the empty
// object add nothing. A capacity without use_capacity also switches its use on. The rejected rows
// leave use and capacity at their defaults, because the else branch compares with the state set
// before the post.
TEST_F(tape_in, PostDescribesTheReel) {
  const post_case cases[] = {
      {"capacity", R"({"capacity":300})", true, true, 300},
      {"use false", R"({"capacity":300,"use_capacity":false})", true, false, 300},
      {"use as a number", R"({"capacity":300,"use_capacity":1})", true, true, 300},
      {"reels", R"({"reels":[{"qty":100},{"qty":"7"},{},{"qty":50}]})", true, true, 150},
      {"both: reels win", R"({"capacity":10,"reels":[{"qty":20}]})", true, true, 20},
      {"capacity as text", R"({"capacity":"300"})", false},
      {"use_capacity alone", R"({"use_capacity":true})", false},
      {"not json", "{capacity:", false},
  };
  tape->conf_load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known state before each case: capacity 5 unused, two chips counted, a chip in the cell.
    tape->use_iocap_set(false);
    tape->iocap_set(5);
    tape->count_set(2);
    tape->pick_next_set(0);
    auto cell = tape->GetSlotMap().at("Cell1");
    load_new_parcel(*cell);
    // Cleared after the setup, so the resets counted below come from post() alone.
    tape->events.clear();

    log_capture log;
    tape->post(c.text);
    int resets = 0;
    for (auto code : tape->events.codes()) resets += code == KS_RESET;
    if (c.applied) {
      EXPECT_EQ(tape->use_iocap_get(), c.use);
      EXPECT_EQ(tape->iocap_get(), c.capacity);
      EXPECT_EQ(tape->count_get(), 0);
      EXPECT_EQ(tape->pick_next_get(), 0);
      EXPECT_EQ(cell->Payload(), nullptr);
      EXPECT_EQ(tape->Remnant(), c.capacity);
      // With both keys the capacity becomes 10 and then 20 from the reels, with a reset for each.
      EXPECT_EQ(resets, std::string(c.name) == "both: reels win" ? 2 : 1);
    } else {
      EXPECT_FALSE(tape->use_iocap_get());
      EXPECT_EQ(tape->iocap_get(), 5);
      EXPECT_EQ(tape->count_get(), 2);
      EXPECT_NE(cell->Payload(), nullptr);
      EXPECT_EQ(resets, 0);
    }
    if (c.text == "{capacity:") {
      bool logged = false;
      for (const auto& r : log.records()) logged |= r.severity == 5 && r.message.find(" - bad json: {capacity: [ ") != std::string::npos;
      EXPECT_TRUE(logged);
    }
    // After a rejected post the chip is still in the cell; it is taken out so that the next case
    // can load its own.
    if (cell->Payload()) cell->Unload();
  }
}

// Both texts are valid JSON and get past the parser, so the bad json path does not take them and
// the exception that comes out is not a botex.
TEST_F(tape_in, PostOfAnArrayOrANumberRaisesTheJsonLogicError) {
  for (const char* text : {"[1,2]", "42"}) {
    const auto t = catch_any([&] { tape->post(text); });
    EXPECT_TRUE(t.thrown) << text;
    EXPECT_FALSE(t.botex) << text;
  }
  // An element of "reels" that is not an object: what came before stays applied.
  EXPECT_TRUE(catch_any([&] { tape->post(R"({"capacity":7,"reels":[3]})"); }).thrown);
  EXPECT_EQ(tape->iocap_get(), 7);
}

TEST_F(tape_in, ExchangeAsksToReplaceTheReel) {
  // A second tag shows that the message is built from the tag and not from a fixed word.
  auto second = std::make_shared<counting_tape>("TapeIn2/test", "TapeIn2");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Please replace the TapeIn2 with a new one.", [&] { second->eXchng(); }));
}

TEST_F(tape_in, PickProtocolWaitsBeforeAndStepsAfter) {
  tape->Close();
  EXPECT_EQ(tape->stops, 1);
  // The wait belongs to the start of a pick and the step to its end, so the tape advances after
  // the chip has been taken.
  EXPECT_EQ(tape->BeginCellPick(2, "Cell1"), 0);
  EXPECT_EQ(tape->waits, 1);
  EXPECT_EQ(tape->steps, 0);
  EXPECT_EQ(tape->AfterCellPick(2, "Cell1"), 0);
  EXPECT_EQ(tape->steps, 1);
  EXPECT_EQ(tape->waits, 1);
  EXPECT_EQ(tape->Open(), 0);
}

TEST_F(tape_in, TheReelRunsOutAfterItsCapacity) {
  tape->conf_load();
  tape->post(R"({"capacity":2})");
  tape->Begin();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tape->Pick_Current()->GetSlotName(), "Cell1");
    EXPECT_FALSE(tape->Pick_Endp());
    // The end is asked before each chip is counted: with 0 and then 1 of 2 taken the reel goes on,
    // and after the second 2 - 2 = 0 ends it.
    tape->Pick_Next(tape->Pick_Current());
  }
  EXPECT_EQ(tape->Remnant(), 0);
  EXPECT_TRUE(tape->Pick_Endp());
}

}  // namespace
