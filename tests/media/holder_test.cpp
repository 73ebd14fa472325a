// Holders: the chip a place holds, kept by parcel id in the running-state store.
#include <gtest/gtest.h>

#include "media/ka_slot.h"
#include "records/running.h"
#include "support/sqlite_rows.h"
#include "media_fixture.h"

using namespace media_test;

namespace {

// The members are built in the order they are declared, and each needs the one before it: the cell
// is given the tape, and the event log attaches to the finished cell.
class holders : public media {
 protected:
  std::shared_ptr<test_kio> tape = test_kio::make("TapeIn1");
  std::shared_ptr<CSlot_p> cell = std::make_shared<CSlot_p>(tape, "Cell3");
  event_log<SLOT_SIG> cell_events{*cell};
};

}  // namespace

TEST_F(holders, RefusedLoadOrUnloadWritesNothingAndTellsNobody) {
  // With nothing loaded the holder reads as -1, so Unload throws instead of returning -1 as if it
  // were an id, and the last payload stays -1 as well.
  EXPECT_EQ(catch_botex([&] { cell->Unload(); }).info,
            "holder(TapeIn1$Cell3) with name (TapeIn1$Cell3.payload) contains (-1) which should NOT be empty.");
  EXPECT_EQ(cell->LastPayload(), -1);

  cell->Load(41);
  // Loading 41 has already raised an update and an event. Both recorders are emptied here so that
  // the checks below see just what the refused load of 42 adds.
  tape->clear();
  cell_events.clear();
  const raised r = catch_botex([&] { cell->Load(42); });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, "holder(TapeIn1$Cell3) with name (TapeIn1$Cell3.payload) contains (41) which should be empty.");
  EXPECT_EQ(running_get_int("TapeIn1$Cell3.payload", -9), 41);
  EXPECT_EQ(cell->LastPayload(), 41);
  EXPECT_TRUE(tape->updates().empty());
  EXPECT_TRUE(cell_events.events().empty());
}

TEST_F(holders, MinusOneAndZeroAreLoadedLikeAnyId) {
  // -1 is "empty": loading it succeeds, leaves the holder empty and is still announced.
  cell->Load(-1);
  EXPECT_EQ(cell->Payload(), nullptr);
  EXPECT_EQ(cell->LastPayload(), -1);
  EXPECT_EQ(tape->updates(), (std::vector<test_kio::update>{{"Cell3", SS_PARCEL}}));
  EXPECT_EQ(cell_events.codes(), std::vector<SLOT_SIG>{SS_PARCEL});

  // 0 is an ordinary id.
  cell->Load(0);
  // Emptiness is decided by -1, not by zero: after Load(0) there is a parcel handle, a further
  // Load is refused with (0) in its text, and Unload gives back 0.
  ASSERT_NE(cell->Payload(), nullptr);
  EXPECT_EQ(catch_botex([&] { cell->Load(5); }).info,
            "holder(TapeIn1$Cell3) with name (TapeIn1$Cell3.payload) contains (0) which should be empty.");
  EXPECT_EQ(cell->Unload(), 0);
  EXPECT_EQ(cell->Payload(), nullptr);
}

TEST_F(holders, UnloadEmptiesTheHolderAndKeepsTheLastPayload) {
  const int64_t id = load_new_parcel(*cell);
  EXPECT_EQ(cell->Unload(), id);
  EXPECT_EQ(running_get_int("TapeIn1$Cell3.payload", -9), -1);
  EXPECT_EQ(running_get_int("TapeIn1$Cell3.last_payload", -9), id);
  EXPECT_EQ(cell->LastPayload(), id);
}

TEST_F(holders, PayloadIsANewHandleOnTheHeldParcelAtEachCall) {
  EXPECT_EQ(cell->Payload(), nullptr);
  const int64_t id = load_new_parcel(*cell);
  const auto a = cell->Payload();
  const auto b = cell->Payload();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->id(), id);
  a->set_status_code(3);
  EXPECT_EQ(b->status_code(), 3);  // handles on one record
}

TEST_F(holders, TheChipOutlivesTheSlotObjectAndTheProcess) {
  const int64_t id = load_new_parcel(*cell);
  // The second slot has the same tape and name, so it uses the same keys in the store and finds
  // the chip without anything being handed over from the first slot.
  auto again = std::make_shared<CSlot_p>(tape, "Cell3");
  ASSERT_NE(again->Payload(), nullptr);
  EXPECT_EQ(again->Payload()->id(), id);

  // The rows are then read straight from the records file, so the running values have to be
  // written out first.
  running_persist();
  EXPECT_EQ(sqlite_rows(env.records_file(),
                        "SELECT name, value FROM running WHERE name LIKE 'TapeIn1$Cell3.%' ORDER BY name;"),
            (sqlite_rows_t{{"TapeIn1$Cell3.last_payload", std::to_string(id)},
                           {"TapeIn1$Cell3.payload", std::to_string(id)}}));

  // A row left by an earlier run, never read in this one, is the chip a new slot finds.
  sqlite_rows(env.records_file(), "INSERT INTO running(name, value) VALUES ('Tray$Cell9.payload', '42');");
  // Tag and slot name together make the key, Tray$Cell9.payload, so Unload returns the 42 inserted
  // above, although this test makes no parcel with that id.
  auto tray = test_kio::make("Tray");
  CSlot_p restarted(tray, "Cell9");
  EXPECT_EQ(restarted.Unload(), 42);
}
