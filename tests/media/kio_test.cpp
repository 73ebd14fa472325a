// The start of the medium base: its name and tag, and the event it raises for its slots.
#include <gtest/gtest.h>

#include "media/ka_slot.h"
#include "media_fixture.h"

using namespace media_test;

TEST_F(media, AMediumAnnouncesEachChangeOfItsSlots) {
  auto tape = test_kio::make("TapeIn1", "TapeIn1/air");
  EXPECT_EQ(tape->KioName(), "TapeIn1/air");
  EXPECT_EQ(tape->KioTag(), "TapeIn1");

  CSlot_p cell(tape, "Cell3");
  CSlot_p other(tape, "Cell4");
  cell.MarkBad(true);
  other.Load(9);
  EXPECT_EQ(tape->events.events(), (std::vector<event_t<KIO_SIG>>{{KS_SLOT, SS_USABLE, "Cell3"},
                                                                   {KS_SLOT, SS_PARCEL, "Cell4"}}));

  // A slot does not keep its medium alive.
  std::weak_ptr<CKio> owner = cell.GetKio();
  tape.reset();
  EXPECT_TRUE(owner.expired());
  cell.MarkBad(false);  // tells nobody, and does not fail
}
