// The fixer and the gate guard: their slots, where the slots stand, and the motion values
// the head reads there.
#include <gtest/gtest.h>

#include "media/device_layouts.h"
#include "media/ka_stations.h"
#include "media_fixture.h"
#include "options/options.h"

using namespace media_test;

namespace {

// Loads the two station media from stored settings and checks what comes out: which slots exist,
// where they stand and which motion values they answer. A test stores its options first and calls
// conf_load() afterwards, since the load is what builds the slots from them. The helper here joins
// the slot names in map order with a space after each, so an expected list such as "H1 H2 " ends
// in a space and a medium without slots gives an empty string.
std::string names(const CKio& kio) {
  std::string out;
  for (const auto& entry : kio.GetSlotMap()) out += entry.first + " ";
  return out;
}

class stations : public media {
 protected:
  void SetUp() override { use_model_conf(); }
};

}  // namespace

// The order is the table's own and not alphabetical, since H2 comes after S8. A name the table
// lacks, such as M3, gives an empty list instead of an error.
TEST_F(stations, TheLayoutTableListsElevenLayoutsInItsOrder) {
  std::string order;
  for (const auto& [layout, sockets] : device_layouts()) order += layout + " ";
  EXPECT_EQ(order, "S1 S4 S8 H2 H4 V2 V4 M1 M2 M4 M8 ");
  EXPECT_EQ(device_layout_sockets("V4"), (std::vector<std::string>{"V1", "V2", "V3", "V4"}));
  EXPECT_TRUE(device_layout_sockets("M3").empty());
}

TEST_F(stations, TheFixerHasOneSlotPerSocketOfTheLayout) {
  struct {
    const char* layout;
    std::string slots;
  } cases[] = {
      {"M8", "M1 M2 M3 M4 M5 M6 M7 M8 "},
      {"S4", "S1 S2 S3 S4 "},
      {"H2", "H1 H2 "},
      {"Z9", ""},
  };
  // One fixer serves all the cases, so each load also has to drop the slots of the layout before:
  // eight for M8, then four, two and none for Z9.
  auto fixer = std::make_shared<CKaFixer>();
  EXPECT_EQ(fixer->KioName(), "Fixer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    options_set_machine_io_model(c.layout);
    fixer->conf_load();
    EXPECT_EQ(names(*fixer), c.slots);
  }
}

TEST_F(stations, EachFixerSlotStandsWhereItsOwnSettingSays) {
  options_set_machine_io_model("M8");
  options_io_put_text("Fixer_M1.ord", "1 2 3");
  options_io_put_text("Fixer_M8.ord", "8 9 10");
  auto fixer = std::make_shared<CKaFixer>();
  fixer->conf_load();
  // The copy keeps the old slot alive past the next load. Its address therefore cannot be reused,
  // and comparing pointers later really tells old from new.
  const auto m1 = fixer->GetSlotMap().at("M1");
  EXPECT_EQ(m1->node_name(), "Fixer_M1");
  EXPECT_EQ(position_of(*m1), "1.000 2.000 3.000");
  EXPECT_EQ(position_of(*fixer->GetSlotMap().at("M8")), "8.000 9.000 10.000");
  // No position was stored for M2, which puts it at the origin.
  EXPECT_EQ(position_of(*fixer->GetSlotMap().at("M2")), "0.000 0.000 0.000");

  // A new load makes new slots, with what is stored now.
  options_io_put_text("Fixer_M1.ord", "4 5 6");
  fixer->conf_load();
  const auto again = fixer->GetSlotMap().at("M1");
  EXPECT_NE(again, m1);
  EXPECT_EQ(position_of(*again), "4.000 5.000 6.000");
  for (const auto& entry : fixer->GetSlotMap()) EXPECT_NE(entry.second, m1);
}

TEST_F(stations, TheGateGuardHasTheOneCheckpoint) {
  options_io_put_text("Gateguard_checkpoint.ord", "7 8 9");
  auto guard = std::make_shared<CKaGateguard>();
  EXPECT_EQ(guard->KioName(), "Gateguard");
  guard->conf_load();
  // Loading twice must still leave a single slot.
  guard->conf_load();
  EXPECT_EQ(names(*guard), "checkpoint ");
  const auto checkpoint = guard->GetSlotMap().at("checkpoint");
  EXPECT_EQ(checkpoint->node_name(), "Gateguard_checkpoint");
  EXPECT_EQ(position_of(*checkpoint), "7.000 8.000 9.000");
}

TEST_F(stations, TheHeadReadsNoHeightOrAngleAtAStation) {
  // Everything that could feed these values is set to something other than zero first, so a zero
  // below cannot be a mere default.
  options_set_motion_pp_place_wait_at_slot(250);
  options_set_motion_pp_pick_wait_at_slot(250);
  options_set_motion_pp_place_gap_at_slot(1.5);
  options_set_motion_pp_pick_gap_at_slot(-2.5);
  options_set_io_pick_angle(90.0);
  options_set_io_place_angle(90.0);
  machine_conf.physical_limit = "100 200 30";
  std::vector<std::shared_ptr<CKio>> both = {std::make_shared<CKaFixer>(), std::make_shared<CKaGateguard>()};
  for (const auto& station : both) {
    SCOPED_TRACE(station->KioTag());
    EXPECT_EQ(station->z_limit(), 0.0);
    EXPECT_EQ(station->z_place_wait(), 0.0);
    EXPECT_EQ(station->z_pick_wait(), 0.0);
    EXPECT_EQ(station->z_place_gap(), 0.0);
    EXPECT_EQ(station->z_pick_gap(), 0.0);
    EXPECT_EQ(station->Pick_Angle(), 0.0);
    EXPECT_EQ(station->Place_Angle(), 0.0);
    EXPECT_EQ(station->Angle(), 0.0);
  }
}
