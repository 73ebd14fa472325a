// The planning half of the input road on a built machine with the simulated card: which cell a
// nozzle picks from, the bookkeeping after a pick, the per-model nozzle choosers, the three
// passes of the single-pick planner, the quota cap and the device room check, and the device
// walk of one production step.
#include "run/brave_input_plan.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/machine_id.h"
#include "engine/bnw_counts.h"
#include "input_fixture.h"
#include "media/kio_reelin.h"
#include "media/kio_tubein.h"
#include "media/ka_socket.h"
#include "media/media_fixture.h"
#include "run/brave_input_admission.h"
#include "run/brave_input_cells.h"
#include "run/brave_input_choosers.h"
#include "run/brave_input_pick.h"
#include "run/brave_services.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace input_test;

namespace {

using chooser_ptr = std::shared_ptr<CKaNozzle> (*)(const std::shared_ptr<CSlot>&);

std::shared_ptr<CKio> medium_of(const std::shared_ptr<CSlot>& cell) { return cell ? cell->GetKio().lock() : nullptr; }

// Chips not yet programmed in the named sockets of a device.
void fill(const std::string& site, const std::vector<std::string>& names) {
  for (const auto& name : names) load(socket(site, name));
}

std::string entry_text(const input_plan_t& plan) {
  if (plan.empty()) return "none";
  return plan.front().nozzle->name() + " " + plan.front().socket->GetSlotName();
}

// The entry of the nozzle to the socket, with the nozzle's own cell.
nozzle_slot_pair entry(size_t n, const std::shared_ptr<CSlot>& to) {
  return nozzle_slot_pair{nozzle(n), brave_input_cell_for(nozzle(n)), to};
}

// Sockets that carried chips are bound for, by nozzle, after a step.
std::vector<std::string> carried_destinations() {
  std::vector<std::string> out;
  for (const auto& n : ka_nozzles())
    if (const auto chip = n->Payload()) out.push_back(chip->get_dest_socket());
  return out;
}

}  // namespace

TEST(brave_input_cells, UsedSourcesServeTheNozzlesInTurn) {
  input_machine machine({.mode = "TapeIn-to-Tray"});
  ASSERT_TRUE(ka_reelin1() && ka_reelin2());
  io_sources_set({ka_reelin1(), ka_reelin2(), ka_tray()});
  const std::vector<std::shared_ptr<CKio>> expected = {ka_reelin1(), ka_reelin2(), ka_tray(), ka_reelin1()};
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(medium_of(brave_input_cell_for(nozzle(n))), expected[n]);
  }
  // A source out of use drops out of the turn.
  use(ka_reelin1(), false);
  EXPECT_EQ(medium_of(brave_input_cell_for(nozzle(1))), std::static_pointer_cast<CKio>(ka_tray()));
  for (const auto& s : io_sources()) use(s, false);
  raised r = catch_botex([] { brave_input_cell_for(nozzle(0)); });
  EXPECT_EQ(r.code, BE_NEXT);
  EXPECT_EQ(r.payload["why"].asString(), "All inputs are disabled.");
}

TEST(brave_input_cells, EmptinessIsJudgedByTheKindOfSource) {
  input_machine machine({.mode = "TapeIn-to-Tray"});
  const auto tape = ka_reelin1();
  io_sources_set({tape});
  tape->iocap_set(0);
  ASSERT_LE(tape->Remnant(), 0);
  // A tape that keeps no count is offered its current cell at any remnant.
  EXPECT_EQ(brave_input_cell_for(nozzle(0)), tape->Pick_Current());
  tape->use_iocap_set(true);
  EXPECT_FALSE(brave_input_cell_for(nozzle(0)));
}

TEST(brave_input_cells, ATubeIsOfferedItsCurrentCellAtAnyCount) {
  input_machine machine({.mode = "TubeIn-to-Tray"});
  const auto tube = ka_tubein();
  ASSERT_TRUE(tube);
  tube->iocap_set(0);
  tube->use_iocap_set(true);
  ASSERT_LE(tube->Remnant(), 0);
  EXPECT_EQ(brave_input_cell_for(nozzle(0)), tube->Pick_Current());
}

TEST(brave_input_cells, TheAncillaryTrayStandsInWhileTheTrayHasRoomForEveryChipUnderWay) {
  input_machine machine({.ancillary = true});
  const auto tray = ka_tray();
  const auto ancillary = bnw_ancillary_tray();
  ASSERT_TRUE(ancillary);
  tray_counts(tray, 0, 10);
  fill("B1", {"M1", "M2", "M3", "M4"});
  carry(0, socket("A1", "M1"));
  carry(1, socket("A1", "M2"));
  // 6 under way, 10 places: the ancillary tray.
  EXPECT_EQ(medium_of(brave_input_cell_for(nozzle(2))), std::static_pointer_cast<CKio>(ancillary));
  // 10 under way: the empty tray, which has nothing to give.
  fill("C1", {"M1", "M2", "M3", "M4"});
  EXPECT_FALSE(brave_input_cell_for(nozzle(2)));
  // The fall-back onto an ancillary tray picked empty is a logic error.
  fresh_state();
  tray_counts(tray, 0, 10);
  tray_counts(ancillary, 0, 10);
  raised r = catch_botex([] { brave_input_cell_for(nozzle(0)); });
  EXPECT_EQ(r.code, BE_NEXT);
  EXPECT_EQ(r.payload["why"].asString(), "Logic error: ancTray->Remnant() == 0.");
}

TEST(brave_input_cells, AfterThePickTheRecordMovesFromTheCellToTheNozzle) {
  input_machine machine;
  const auto tray = ka_tray();
  const auto cell = tray->Pick_Current();
  const int64_t id = load(cell);
  const int64_t cursor = tray->pick_next_get();
  const input_plan_t plan = {{nozzle(1), cell, socket("A1", "M1")}};
  media_test::event_log<KIO_SIG> events(*tray);
  brave_after_pick(plan, {}, 1);
  ASSERT_TRUE(nozzle(1)->Payload());
  const auto chip = nozzle(1)->Payload();
  EXPECT_EQ(chip->id(), id);
  EXPECT_FALSE(cell->Payload());
  EXPECT_EQ(chip->get_in_cell(), cell->node_name());
  EXPECT_EQ(chip->get_dest_socket(), "A1_M8_M1");
  EXPECT_EQ(chip->get_nozzle_in_nid(), 1);
  EXPECT_EQ(tray->pick_next_get(), cursor + 1);
  const auto codes = events.codes();
  const auto color = std::find(codes.begin(), codes.end(), KS_COLOR);
  ASSERT_NE(color, codes.end());
  EXPECT_NE(std::find(color, codes.end(), KS_COUNTER), codes.end());
}

TEST(brave_input_cells, AfterThePickFailuresAndStaleRecords) {
  input_machine machine;
  const auto tray = ka_tray();
  const auto cell = tray->Pick_Current();
  const int64_t id = load(cell);
  const int64_t cursor = tray->pick_next_get();
  const input_plan_t plan = {{nozzle(1), cell, socket("A1", "M1")}};
  // A nozzle that failed keeps nothing; the cell keeps its record and the cursor stays.
  brave_after_pick(plan, {1}, 1);
  EXPECT_FALSE(nozzle(1)->Payload());
  EXPECT_EQ(cell->Payload()->id(), id);
  EXPECT_EQ(tray->pick_next_get(), cursor);
  // A record left on the nozzle is dropped with an error line; the new chip takes its place.
  const int64_t stale = load(nozzle(1));
  log_capture log;
  brave_after_pick(plan, {}, 1);
  EXPECT_TRUE(log.contains("Found payload inside:Nozzle2:" + std::to_string(stale)));
  EXPECT_EQ(nozzle(1)->Payload()->id(), id);
  // The next cell has no record yet.
  const auto next = tray->Pick_Current();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Parcel for slot(" + tray->KioName() + " : " + next->GetSlotName() +
                                           ") is not created yet.",
                           [&] { brave_after_pick({{nozzle(2), next, socket("A1", "M2")}}, {}, 2); }));
}

TEST(brave_input_choosers, EachModelCodeTakesItsChooserFromTheCatalogue) {
  const std::vector<std::pair<int, chooser_ptr>> cases = {
      {6, &nozzle_for_socket_sh4},          {22, &nozzle_for_socket_sh4}, {30, &nozzle_for_socket_sh4},
      {23, &nozzle_for_socket_sh4_paired},  {24, &nozzle_for_socket_m4_paired}, {25, &nozzle_for_socket_m8},
      {31, &default_nozzle_chooser},        {8, &default_nozzle_chooser},  {110, &default_nozzle_chooser},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    machine_test::code_override as(code);
    const nozzle_chooser_fn chooser = f_socket_nozzle_chooser();
    ASSERT_TRUE(chooser.target<chooser_ptr>());
    EXPECT_EQ(*chooser.target<chooser_ptr>(), expected);
  }
}

TEST(brave_input_choosers, FourSocketTableGivesEachSocketItsOwnNozzle) {
  input_machine machine({.model = "tq05", .io_model = "S4"});
  ASSERT_EQ(machine_code(), 22);
  EXPECT_EQ(nozzle_for_socket_sh4(socket("A1", "S3")), nozzle(2));
  fill("A1", {"S1", "S2"});
  EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle3 S3");
  // Nozzle3 busy: S3 has no nozzle of its own, S4 gets Nozzle4 in the same pass.
  carry(2, socket("B1", "S3"));
  EXPECT_FALSE(nozzle_for_socket_sh4(socket("A1", "S3")));
  EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle4 S4");
  // No socket finds its own nozzle: the first free socket takes the first free nozzle.
  use(std::static_pointer_cast<CSlot>(nozzle(3)), false);
  EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle1 S3");
}

TEST(brave_input_choosers, PairedModelsWaitForThePartnersSocket) {
  {
    SCOPED_TRACE("code 23, S4");
    input_machine machine({.model = "tq05e", .io_model = "S4"});
    ASSERT_EQ(machine_code(), 23);
    // No chip carried: the pair check always holds.
    EXPECT_EQ(nozzle_for_socket_sh4_paired(socket("A1", "S3")), nozzle(0));
    EXPECT_EQ(nozzle_for_socket_sh4_paired(socket("A1", "S4")), nozzle(1));
    carry(0, socket("A1", "S1"));
    EXPECT_EQ(nozzle_for_socket_sh4_paired(socket("A1", "S2")), nozzle(1));
    EXPECT_FALSE(nozzle_for_socket_sh4_paired(socket("A1", "S4")));
    EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle2 S2");
    // The four-nozzle table on this two-nozzle head: an index past the list gives none.
    nozzle(0)->Unload();
    EXPECT_FALSE(nozzle_for_socket_sh4(socket("A1", "S3")));
  }
  {
    SCOPED_TRACE("code 24, M4");
    input_machine machine({.model = "tq05ex", .io_model = "M4"});
    ASSERT_EQ(machine_code(), 24);
    EXPECT_EQ(nozzle_for_socket_m4_paired(socket("A1", "M2")), nozzle(1));
    carry(0, socket("A1", "M1"));
    // The partner rule knows only "M8": once a chip is carried, pass 1 finds nothing.
    EXPECT_FALSE(nozzle_for_socket_m4_paired(socket("A1", "M2")));
    EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle2 M2");
  }
}

TEST(brave_input_choosers, ASocketOutsideTheTableIsRefusedByName) {
  input_machine machine({.model = "tq05x", .io_model = "M8"});
  ASSERT_EQ(machine_code(), 25);
  EXPECT_EQ(nozzle_for_socket_m8(socket("A1", "M7")), nozzle(2));
  const auto x1 = std::make_shared<CSocket>(device("A1"), "X1");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "socket X1 not found.", [&] { nozzle_for_socket_m8(x1); }));
  // A socket model without a table offers nothing.
  options_set_machine_io_model("M4");
  EXPECT_FALSE(nozzle_for_socket_m8(x1));
}

TEST(brave_input_plan, SecondPassHonoursTheLayoutOnlyWhenAskedAndThirdPassOnlyWithoutCarriedChips) {
  input_machine machine({.model = "tq05", .io_model = "S4"});
  fill("A1", {"S1", "S2", "S3"});
  use(std::static_pointer_cast<CSlot>(nozzle(3)), false);
  EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle1 S4");
  machine_conf.automatic_use_layout_compliant = true;
  EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle2 S4");
  // Nozzle2 busy: no compliant nozzle is left for S4.
  carry(1, socket("B1", "S2"));
  log_capture log;
  EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "none");
  EXPECT_TRUE(log.contains("f_count_active_nozzles() > 0"));
  // With nothing carried the third pass takes the first free nozzle, layout or not.
  nozzle(1)->Unload();
  use(std::static_pointer_cast<CSlot>(nozzle(1)), false);
  EXPECT_EQ(entry_text(brave::f_pick_from_input_1(device("A1"))), "Nozzle1 S4");
}

TEST(brave_input_plan, DualSourcePlanAsksBothSourcesAndIsTheSinglePlan) {
  input_machine machine({.model = "tq05", .io_model = "S4", .mode = "TapeIn-to-Tray"});
  io_sources_set({ka_reelin1(), ka_reelin2()});
  const auto dual = f_pick_from_dual_input(device("A1"));
  ASSERT_EQ(dual.size(), 1u);
  const auto single = brave::f_pick_from_input_1(device("A1"));
  EXPECT_EQ(dual.front().nozzle, single.front().nozzle);
  EXPECT_EQ(dual.front().slot, single.front().slot);
  EXPECT_EQ(dual.front().socket, single.front().socket);
  // The second source, which the single plan never asks, speaks up in the dual one.
  ka_reelin2()->pick_next_set(1000);
  EXPECT_NO_THROW(brave::f_pick_from_input_1(device("A1")));
  EXPECT_TRUE(catch_botex([] { f_pick_from_dual_input(device("A1")); }).thrown);
}

TEST(brave_input_plan, QuotaCapCutsToWhatTheWatchedQuotasAllow) {
  input_machine machine;
  const input_plan_t two = {entry(0, socket("A1", "M1")), entry(1, socket("A1", "M2"))};
  open_job(5);
  fill("B1", {"M1", "M2", "M3"});
  carry(2, socket("C1", "M1"));
  EXPECT_EQ(f_cap_plan_by_quota(two).size(), 1u);
  machine_conf.automatic_use_extra_logic_verification = true;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "LOGIC ERROR.1", [&] { f_cap_plan_by_quota(two); }));
  machine_conf.automatic_use_job_check = false;
  EXPECT_EQ(f_cap_plan_by_quota(two).size(), 2u);
  // The smallest watched quota counts; one past the 32-bit range cuts nothing.
  machine_conf.automatic_use_job_check = true;
  machine_conf.automatic_use_extra_logic_verification = false;
  open_job(int64_t{1} << 33);
  EXPECT_EQ(f_cap_plan_by_quota(two).size(), 2u);
  open_job((int64_t{1} << 32) + 4);
  EXPECT_EQ(f_cap_plan_by_quota(two).size(), 2u);
  machine_conf.automatic_use_project_check = true;
  EXPECT_EQ(f_cap_plan_by_quota(two).size(), 2u);  // the project of 100
  open_job(4);
  EXPECT_EQ(f_cap_plan_by_quota(two).size(), 0u);
}

TEST(brave_input_plan, DeviceRoomCheckAppliesToFourSocketMachinesOfSeveralNozzles) {
  {
    input_machine machine({.model = "tq05", .io_model = "S4"});
    fill("A1", {"S1", "S2", "S3"});
    const input_plan_t two = {entry(0, socket("A1", "S4")), entry(1, socket("A1", "S4"))};
    EXPECT_TRUE(expect_botex(BE_GENERIC, "LOGIC ERROR.2", [&] { f_check_plan_sockets(two); }));
    EXPECT_EQ(f_check_plan_sockets({two.front()}).size(), 1u);
    // A chip already bound for the device takes its free socket.
    carry(2, socket("A1", "S4"));
    EXPECT_TRUE(expect_botex(BE_GENERIC, "LOGIC ERROR.2", [&] { f_check_plan_sockets({two.front()}); }));
    EXPECT_TRUE(f_check_plan_sockets({}).empty());
    // One nozzle only: not checked.
    const auto all = ka_nozzles();
    ka_nozzles_set({all.front()});
    EXPECT_EQ(f_check_plan_sockets(two).size(), 2u);
    ka_nozzles_set(all);
  }
  input_machine machine;
  fill("A1", {"M1", "M2", "M3", "M4", "M5", "M6", "M7"});
  const input_plan_t two = {entry(0, socket("A1", "M8")), entry(1, socket("A1", "M8"))};
  EXPECT_EQ(f_check_plan_sockets(two).size(), 2u);
}

TEST(brave_input_plan, AnEmptyPlanAtThePickEndsThePickingOfTheStep) {
  input_machine machine;
  raised r = catch_botex([] { brave::f_action_pick_from_input({}); });
  EXPECT_EQ(r.code, BE_NEXT);
  EXPECT_EQ(r.payload["why"].asString(), "ncs.size() == 0");
  machine_conf.automatic_use_extra_logic_verification = true;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "LOGIC ERROR.3", [] { input_nozzleto_slot({}); }));
}

TEST(brave_input_walk, OneEightSocketDeviceIsServedPerStep) {
  input_machine machine;
  io_devices_in_use_set(io_devices());
  device("A1")->SetDeviceStatus(1);
  brave::f_in_from_input();
  // A1 programming is skipped; A2 takes a chip on every nozzle and ends the walk.
  EXPECT_EQ(carried_destinations(),
            (std::vector<std::string>{"A2_M8_M1", "A2_M8_M2", "A2_M8_M3", "A2_M8_M4"}));
}

TEST(brave_input_walk, ARefusedDeviceEndsTheWalk) {
  input_machine machine({.io_model = "M1"});
  io_devices_in_use_set(io_devices());
  mark_bad(socket("B1", "M1"));
  log_capture log;
  brave::f_in_from_input();
  EXPECT_EQ(carried_destinations(), (std::vector<std::string>{"A1_M1_M1", "A2_M1_M1"}));
  EXPECT_TRUE(log.contains("!can_we_pick_any_ic_to(" + device("B1")->KioName() + ")"));
}

TEST(brave_input_walk, SingleSocketDevicesAreAllServedInOneStep) {
  input_machine machine({.io_model = "M1"});
  io_devices_in_use_set(io_devices());
  brave::f_in_from_input();
  EXPECT_EQ(carried_destinations(),
            (std::vector<std::string>{"A1_M1_M1", "A2_M1_M1", "B1_M1_M1", "B2_M1_M1"}));
}

TEST(brave_input_walk, AStepOfFailedTubePicksEndsAfterNPlusOnePlans) {
  input_machine machine({.mode = "TubeIn-to-Tray"});
  ASSERT_EQ(io_sources().size(), 1u);
  ASSERT_EQ(io_sources().front()->KioTag(), "TubeIn1");
  ASSERT_GE(io_sources().front()->GetSlotMap().size(), 5u);
  machine_conf.fake_nozzle_issucked_max = 0;
  log_capture log;
  brave::f_in_from_input_with_device(device("A1"));
  EXPECT_EQ(log.count("Entered into:brave::f_action_pick_from_input"), 5);
  EXPECT_EQ(carried_destinations(), std::vector<std::string>{});
}

TEST(brave_input_plan, ACarriedChipWithABrokenBindingStopsThePlanning) {
  input_machine machine;
  load(nozzle(1), -1, "Z9_M8_M1");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "oops! This is a logic error, device == 0",
                           [] { brave::f_pick_from_input_1(device("A1")); }));
  nozzle(1)->Unload();
  load(nozzle(1), -1, "A1_M8_M9");
  EXPECT_TRUE(catch_botex([] { brave::f_pick_from_input_1(device("A1")); }).thrown);
}

TEST(brave_input_plan, ThePickLeavesItsCheckpointsInOrder) {
  input_machine machine;
  brave_checkpoint_enabled = true;
  brave_checkpoints.clear();
  brave::f_action_pick_from_input({entry(0, socket("A1", "M1"))});
  std::vector<std::string> labels;
  for (const auto& c : brave_checkpoints) labels.push_back(c.label);
  brave_checkpoints.clear();
  EXPECT_EQ(labels, (std::vector<std::string>{"input_nozzleto_slot+", "input_nozzleto_slot-", "input_pickfrom_slot+",
                                               "input_pickfrom_slot-", "p+", "p-", "q+", "q-"}));
  EXPECT_TRUE(nozzle(0)->Payload());
}
