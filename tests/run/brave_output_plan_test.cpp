// The output road's planning on built machines: which multi-nozzle trips the "S4" and "M8"
// planners make for a device (the trip a recording stand-in that moves the chips), the lazy
// socket lookups of a pattern, the room and tolerance filters of a plan, and the single pair
// chosen for a device.
#include "run/brave_output_plan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_fixture.h"
#include "lua/scriptify.h"
#include "run/brave_output_pairs.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"

using namespace input_test;

namespace {

// "n:socket" per entry, one space between.
std::string out_plan_text(const output_plan_t& plan) {
  std::string text;
  for (const auto& entry : plan)
    text += (text.empty() ? "" : " ") + std::to_string(entry.nozzle->index()) + ":" + entry.slot->GetSlotName();
  return text;
}

// A trip that records its plan and moves each chip from its socket to its nozzle.
struct out_recorded_trips {
  std::vector<std::string> trips;
  output_trip_fn fn() {
    return [this](const output_plan_t& plan) {
      trips.push_back(out_plan_text(plan));
      for (const auto& entry : plan) entry.nozzle->Load(entry.slot->Unload());
    };
  }
};

// Every nozzle's offset at zero and every socket of the device at one head position, so the
// tolerance filter keeps whole plans unless a test moves a socket.
void out_align(const std::string& site) {
  for (const auto& n : ka_nozzles()) n->offset_slot().set_org(0, 0, 0);
  for (const auto& [name, s] : device(site)->GetSlotMap()) s->set_org(100, 50, 10);
}

// Chips passed (code 0) go to the output tray, every other code to the first NG place.
void out_routing() {
  lua_init();
  lua_test::run("calls = 0 asked = '' function parcel_triage(code, n) calls = calls + 1 asked = asked .. code .. ' ' "
                "if code == 0 then return 0 end return 1 end");
}

std::shared_ptr<CManualTray> out_tray() { return std::dynamic_pointer_cast<CManualTray>(io_sinks().front()); }

std::vector<size_t> out_free_nozzles() {
  std::vector<size_t> free;
  for (const auto& n : ka_nozzles())
    if (!n->Payload() && n->IsUsed()) free.push_back(static_cast<size_t>(n->index()));
  return free;
}

}  // namespace

TEST(brave_output_plan, ThePlannersTripsPerCodeLayoutAndMultipick) {
  struct row {
    const char* what;
    const char* model;
    const char* io_model;
    int multipick;
    std::vector<std::string> finished;  // sockets with a passed chip; empty: every socket
    std::vector<std::string> programming;
    std::vector<std::string> trips;
    std::vector<size_t> free_after;
  };
  const std::vector<row> rows = {
      {"code 22, four free nozzles, four passed chips", "tq05", "S4", 4, {"S1", "S2", "S3", "S4"}, {},
       {"0:S1 1:S2 2:S3 3:S4"}, {}},
      {"code 22 with S3 still programming", "tq05", "S4", 4, {"S1", "S2", "S4"}, {"S3"}, {"0:S1 1:S2 3:S4"}, {2}},
      {"code 22, multipick 3: pairs only", "tq05", "S4", 3, {"S1", "S2", "S3", "S4"}, {}, {"0:S1 1:S2", "2:S3 3:S4"},
       {}},
      {"code 22, multipick 1", "tq05", "S4", 1, {"S1", "S2", "S3", "S4"}, {}, {}, {0, 1, 2, 3}},
      {"code 22, multipick 0", "tq05", "S4", 0, {"S1", "S2", "S3", "S4"}, {}, {}, {0, 1, 2, 3}},
      {"code 22, multipick -1", "tq05", "S4", -1, {"S1", "S2", "S3", "S4"}, {}, {}, {0, 1, 2, 3}},
      {"code 23, only S3 and S4 hold chips", "tq05e", "S4", 4, {"S3", "S4"}, {}, {"0:S3 1:S4"}, {}},
      {"code 23 under M8", "tq05e", "M8", 4, {}, {}, {}, {0, 1}},
      {"code 25 under S4", "tq05x", "S4", 4, {}, {}, {}, {0, 1, 2, 3}},
      {"code 25, multipick 4", "tq05x", "M8", 4, {}, {}, {"0:M1 1:M2 2:M5 3:M6"}, {}},
      {"code 25, multipick 3", "tq05x", "M8", 3, {}, {}, {"0:M1 1:M2", "2:M3 3:M4"}, {}},
      {"code 25, only M4 and M5 hold chips", "tq05x", "M8", 3, {"M4", "M5"}, {}, {}, {0, 1, 2, 3}},
      {"code 24", "tq05ex", "M8", 4, {}, {}, {"0:M1 1:M2"}, {}},
      {"code 31 has no planner", "tq07", "S4", 4, {}, {}, {}, {0, 1, 2, 3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    input_machine machine({.model = r.model, .io_model = r.io_model});
    options_set_automatic_multipick(r.multipick);
    out_routing();
    only_device("A1");
    out_align("A1");
    tray_counts(out_tray(), 0, 10);
    if (r.finished.empty()) {
      for (const auto& [name, s] : device("A1")->GetSlotMap()) load(s, 0);
    } else {
      for (const auto& name : r.finished) load(socket("A1", name), 0);
    }
    for (const auto& name : r.programming) load(socket("A1", name), -1);
    out_recorded_trips trips;
    plan_unload_for_model(device("A1"), trips.fn());
    EXPECT_EQ(trips.trips, r.trips);
    EXPECT_EQ(out_free_nozzles(), r.free_after);
    for (const auto& [name, s] : device("A1")->GetSlotMap())
      if (s->Payload()) s->Unload();
    lua_uninit();
  }
}

TEST(brave_output_plan, AShortHeadFailsThePositionsItLacks) {
  input_machine machine({.model = "tq05", .io_model = "S4"});
  out_routing();
  out_align("A1");
  tray_counts(out_tray(), 0, 10);
  for (const char* name : {"S1", "S2", "S3", "S4"}) load(socket("A1", name), 0);
  const auto all = ka_nozzles();
  ka_nozzles_set({all[0], all[1]});
  out_recorded_trips trips;
  plan_unload_s4(device("A1"), trips.fn());
  ka_nozzles_set(all);
  EXPECT_EQ(trips.trips, (std::vector<std::string>{"0:S1 1:S2"}));
  lua_uninit();
}

TEST(brave_output_plan, SocketsAreLookedUpOnlyWhenTheTestsBeforeThemPassed) {
  input_machine machine;
  out_routing();
  out_align("A1");
  const output_pattern_t lacking{{0, 1}, {"M1", "M9"}};
  out_recorded_trips trips;
  // M1 empty: the missing M9 is never looked up.
  EXPECT_NO_THROW(output_pattern_step(device("A1"), lacking, trips.fn()));
  // The nozzles fail first: nothing looked up either.
  load(socket("A1", "M1"), 0);
  load(nozzle(0), 0);
  EXPECT_NO_THROW(output_pattern_step(device("A1"), lacking, trips.fn()));
  nozzle(0)->Unload();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "LOGIC BUG.1", [&] { output_pattern_step(device("A1"), lacking, trips.fn()); }));
  EXPECT_TRUE(trips.trips.empty());
  lua_uninit();
}

TEST(brave_output_plan, TheRoomFilterSharesTheOutputsRoomInPlanOrder) {
  input_machine machine;
  out_routing();
  out_align("A1");
  tray_counts(out_tray(), 0, 1);
  load(socket("A1", "M1"), 0);
  load(socket("A1", "M2"), 0);
  const output_plan_t two{{nozzle(0), socket("A1", "M1"), nullptr}, {nozzle(1), socket("A1", "M2"), nullptr}};
  EXPECT_EQ(out_plan_text(output_admit_pairs(two)), "0:M1");

  // An unfinished chip examined first still counts against the medium its code is routed to.
  lua_test::run("asked = '' function parcel_triage(code, n) asked = asked .. code .. ' ' "
                "if code == 1 then return 1 end return 0 end");
  tray_counts(out_tray(), 0, 2);
  load(socket("A1", "M3"), -1);
  const output_plan_t three{{nozzle(0), socket("A1", "M3"), nullptr},
                            {nozzle(1), socket("A1", "M1"), nullptr},
                            {nozzle(2), socket("A1", "M2"), nullptr}};
  EXPECT_EQ(out_plan_text(f_output_pairs_with_room(three)), "1:M1");
  EXPECT_EQ(lua_test::eval("asked").rfind("-1 ", 0), 0u) << lua_test::eval("asked");

  lua_test::run("function parcel_triage(code, n) return 4 end");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid ng/code", [&] { f_output_pairs_with_room(two); }));
  lua_uninit();
}

TEST(brave_output_plan, TheToleranceFilterMeasuresFromTheFirstPair) {
  input_machine machine;
  out_align("A1");
  const double xs[3] = {100.0, 100.5, 101.5};
  const char* names[3] = {"M1", "M2", "M3"};
  output_plan_t plan;
  for (size_t i = 0; i < 3; ++i) {
    socket("A1", names[i])->set_org(xs[i], 50, 10);
    plan.push_back({nozzle(i), socket("A1", names[i]), nullptr});
  }
  struct row {
    double tolerance;
    size_t pairs;
    const char* kept;
  };
  for (const row& r : {row{1.0, 3, "0:M1 1:M2"}, row{0.5, 3, "0:M1"}, row{0.0, 2, ""}, row{0.0, 1, "0:M1"}}) {
    SCOPED_TRACE(std::to_string(r.tolerance) + " over " + std::to_string(r.pairs));
    options_set_multipick_tolerance_x(r.tolerance);
    options_set_multipick_tolerance_y(r.tolerance);
    log_capture log;
    const output_plan_t in(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(r.pairs));
    EXPECT_EQ(out_plan_text(f_output_pairs_in_tolerance(in)), r.kept);
    EXPECT_EQ(log.count("dumping nozzle socket pairs:"), r.pairs >= 2 ? 1 : 0);
  }
  // A nozzle's offset counts: the head stands where the nozzle is over the socket.
  options_set_multipick_tolerance_x(1.0);
  options_set_multipick_tolerance_y(1.0);
  nozzle(2)->offset_slot().set_org(1.5, 0, 0);
  EXPECT_EQ(out_plan_text(f_output_pairs_in_tolerance(plan)), "0:M1 1:M2 2:M3");

  log_capture log;
  f_output_pairs_in_tolerance({plan[0], plan[1]});
  bool found = false;
  const std::string want = " - dumping nozzle socket pairs:\\n0 <--> M11 <--> M2";
  for (const auto& m : log.messages())
    found = found || (m.size() >= want.size() && m.compare(m.size() - want.size(), want.size(), want) == 0);
  EXPECT_TRUE(found) << ::testing::PrintToString(log.messages());
}

TEST(brave_output_plan, OnePairForADevice) {
  input_machine machine;
  out_routing();
  tray_counts(out_tray(), 0, 10);
  EXPECT_TRUE(f_output_pairs_for_device(device("A1")).empty());
  load(socket("A1", "M2"), -1);
  load(socket("A1", "M5"), 0);
  load(socket("A1", "M6"), 3);
  const auto plan = f_output_pairs_for_device(device("A1"));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].slot, socket("A1", "M5"));
  EXPECT_FALSE(plan[0].socket);
  EXPECT_FALSE(plan[0].nozzle->Payload());
  lua_uninit();
}

TEST(brave_output_plan, ThePairedModelHoldsBackWhileEveryNozzleIsInUse) {
  input_machine machine({.model = "tq05e", .io_model = "S4"});
  out_routing();
  tray_counts(out_tray(), 0, 10);
  load(socket("A1", "S1"), 0);
  // The partner nozzle carries a chip for another device: the paired chooser refuses S1.
  carry(1, socket("A2", "S3"));
  {
    log_capture log;
    EXPECT_EQ(out_plan_text(f_output_pairs_for_device(device("A1"))), "");
    EXPECT_TRUE(log.contains("next is better?")) << ::testing::PrintToString(log.messages());
  }
  nozzle(1)->Unload();
  nozzle(1)->Use(false);
  nozzle(1)->Sync_Used();
  log_capture log;
  const auto plan = f_output_pairs_for_device(device("A1"));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(out_plan_text(plan), "0:S1");
  EXPECT_FALSE(log.contains("next is better?"));
  lua_uninit();
}
