// The pairing rules not covered with the output planning: the input road's tolerance filter,
// the partner rules of the paired-socket models read off their table, and the single output
// pair of a two-nozzle "S4" machine as its partner's chip decides it.
#include "run/brave_pairing.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_fixture.h"
#include "output_place_fixture.h"
#include "lua/scriptify.h"
#include "media/ka_socket.h"
#include "run/brave_input_choosers.h"
#include "run/brave_output_pairs.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"

using namespace input_test;

namespace {

std::string pairing_text(const std::vector<nozzle_slot_pair>& pairs) {
  std::string text;
  for (const auto& entry : pairs)
    text += (text.empty() ? "" : " ") + std::to_string(entry.nozzle->index()) + ":" + entry.slot->GetSlotName();
  return text;
}

std::shared_ptr<CManualTray> pairing_tray() { return std::dynamic_pointer_cast<CManualTray>(io_sinks().front()); }

}  // namespace

TEST(brave_pairing, TheInputFilterUsesItsOwnTolerancesAndListsTheHeadPositions) {
  input_machine machine;
  for (const auto& n : ka_nozzles()) n->offset_slot().set_org(0, 0, 0);
  const auto cells = output_test::placing_medium::make("IN1");
  const auto c1 = cells->cell(1), c2 = cells->cell(2), c3 = cells->cell(3);
  c1->set_org(100.0, 50, 0);
  c2->set_org(100.15, 50, 0);
  // As far from the third nozzle as the nozzle is from the head's point: the same head position.
  c3->set_org(101.5, 50, 0);
  nozzle(2)->offset_slot().set_org(1.5, 0, 0);
  const std::vector<nozzle_slot_pair> pairs{{nozzle(0), c1, nullptr}, {nozzle(1), c2, nullptr}, {nozzle(2), c3, nullptr}};

  // The output tolerances play no part.
  options_set_multipick_tolerance_x(0.0);
  options_set_multipick_tolerance_y(0.0);
  struct row {
    double tolerance;
    size_t pairs;
    std::string kept;
  };
  const std::string all = "0:" + c1->GetSlotName() + " 1:" + c2->GetSlotName() + " 2:" + c3->GetSlotName();
  for (const row& r : {row{0.2, 3, all}, row{0.15, 3, "0:" + c1->GetSlotName() + " 2:" + c3->GetSlotName()},
                       row{0.0, 2, ""}, row{0.0, 1, "0:" + c1->GetSlotName()}}) {
    SCOPED_TRACE(r.tolerance);
    options_set_multipick_in_tolerance_x(r.tolerance);
    options_set_multipick_in_tolerance_y(r.tolerance);
    log_capture log;
    const std::vector<nozzle_slot_pair> in(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(r.pairs));
    EXPECT_EQ(pairing_text(f_input_pairs_in_tolerance(in)), r.kept);
    EXPECT_EQ(log.count("dumping nozzle slot pairs:\\n"), r.pairs >= 2 ? 1 : 0);
  }
  options_set_multipick_in_tolerance_x(0.2);
  options_set_multipick_in_tolerance_y(0.2);
  log_capture log;
  f_input_pairs_in_tolerance({pairs[0], pairs[2]});
  EXPECT_TRUE(log.contains("dumping nozzle slot pairs:\\n0 <--> " + c1->GetSlotName() + "100 - 50\\n2 <--> " +
                           c3->GetSlotName() + "100 - 50\\n"))
      << ::testing::PrintToString(log.messages());
}

TEST(brave_pairing, ThePartnerRulesFollowTheirTable) {
  input_machine machine({.model = "tq05e", .io_model = "S4"});
  struct row {
    const char* model;
    const char* socket;
    const char* partner;
  };
  const std::vector<row> table = {
      {"S4", "S1", "S2"}, {"S4", "S2", "S1"}, {"S4", "S3", "S4"}, {"S4", "S4", "S3"},
      {"H4", "H1", "H2"}, {"H4", "H2", "H1"}, {"H4", "H3", "H4"}, {"H4", "H4", "H3"},
      {"M8", "M1", "M2"}, {"M8", "M2", "M1"}, {"M8", "M3", "M4"}, {"M8", "M4", "M3"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(std::string(r.model) + " " + r.socket);
    const bool m8 = std::string(r.model) == "M8";
    const auto rule = m8 ? &f_partner_allows_m8 : &f_partner_allows_sh;
    const auto other_rule = m8 ? &f_partner_allows_sh : &f_partner_allows_m8;
    const auto taken = std::make_shared<CSocket>(device("A1"), r.socket);
    options_set_machine_io_model(r.model);
    // Nothing carried: allowed whatever the model.
    EXPECT_TRUE(rule(taken, nozzle(0)));
    EXPECT_TRUE(other_rule(taken, nozzle(0)));
    // The partner of the first nozzle is the second, and of the second the first.
    load(nozzle(1), 0, std::string("A1_") + r.model + "_" + r.partner);
    EXPECT_TRUE(rule(taken, nozzle(0)));
    EXPECT_FALSE(rule(taken, nozzle(1))) << "its partner carries nothing";
    EXPECT_FALSE(other_rule(taken, nozzle(0))) << "another model's rule";
    nozzle(1)->Unload();
    load(nozzle(1), 0, std::string("A1_") + r.model + "_" + r.socket);
    EXPECT_FALSE(rule(taken, nozzle(0))) << "bound for another socket";
    options_set_machine_io_model(m8 ? "M4" : "M8");
    nozzle(1)->Unload();
    load(nozzle(1), 0, std::string("A1_") + r.model + "_" + r.partner);
    EXPECT_FALSE(rule(taken, nozzle(0))) << "the model differs";
    nozzle(1)->Unload();
  }
  options_set_machine_io_model("S4");
  load(nozzle(1), 0, "A1_S4_S2");
  EXPECT_FALSE(f_partner_allows_sh(std::make_shared<CSocket>(device("A1"), "X1"), nozzle(0))) << "a socket outside the table";
  nozzle(1)->Unload();
}

TEST(brave_pairing, TheTwoNozzleS4MachineTakesASocketByItsPartnersChip) {
  input_machine machine({.model = "tq05e", .io_model = "S4"});
  lua_init();
  lua_test::run("function parcel_triage(code, n) if code == 0 then return 0 end return 1 end");
  tray_counts(pairing_tray(), 0, 10);
  load(socket("A1", "S1"), 0);
  // Its table's nozzle at once.
  EXPECT_EQ(pairing_text(f_output_pairs_for_device(device("A1"))), "0:S1");
  // The partner carries the chip of S2: S1 may follow it.
  load(nozzle(1), 0, "A1_S4_S2");
  EXPECT_EQ(pairing_text(f_output_pairs_for_device(device("A1"))), "0:S1");
  nozzle(1)->Unload();
  // The partner carries the chip of S4: S1 waits for a better pass.
  load(nozzle(1), 0, "A1_S4_S4");
  log_capture log;
  EXPECT_EQ(pairing_text(f_output_pairs_for_device(device("A1"))), "");
  EXPECT_TRUE(log.contains("next is better?"));
  nozzle(1)->Unload();
  lua_uninit();
}

TEST(brave_pairing, AnOutputThatDoesNotCountItsRoomAlwaysHasIt) {
  input_machine machine;
  output_test::placing_media media;
  load(socket("A1", "M1"), 0);
  load(socket("A1", "M2"), 0);
  const std::vector<nozzle_slot_pair> two{{nozzle(0), socket("A1", "M1"), nullptr},
                                          {nozzle(1), socket("A1", "M2"), nullptr}};
  // No free place by its count, but the count is not asked.
  media.out->iocap_set(0);
  EXPECT_EQ(pairing_text(f_output_pairs_with_room(two)), "0:M1 1:M2");
  // Once it counts, one place for two chips.
  media.out->iocap_set(1);
  media.out->use_iocap_set(true);
  EXPECT_EQ(pairing_text(f_output_pairs_with_room(two)), "0:M1");
  media.out->use_iocap_set(false);
}
