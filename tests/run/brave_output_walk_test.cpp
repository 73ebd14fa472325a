// The output road's device walk on built machines: which devices are unloaded in one walk and
// when it ends, the single-pair trips after the planner's, the camera check or the ready worker
// after an unload, and the passes of the spontaneous form. The camera check goes through the
// run's seam table to a recording stand-in.
#include "run/brave_output_walk.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_fixture.h"
#include "media/ka_socket.h"
#include "lua/scriptify.h"
#include "peer_sim.h"
#include "run/brave_output_pairs.h"
#include "run/brave_seams.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"
#include "support/wait.h"

using namespace input_test;

namespace {

// Code 0 to the output tray, every other code to the first NG place; the hook counts its calls.
void walk_routing() {
  // Every socket and nozzle at one head position the head can reach.
  for (const auto& n : ka_nozzles()) n->offset_slot().set_org(0, 0, 0);
  for (const auto& [site, d] : ka_devices())
    for (const auto& [name, s] : d->GetSlotMap()) s->set_org(100, 50, 10);
  lua_init();
  lua_test::run("calls = 0 function parcel_triage(code, n) calls = calls + 1 "
                "if code == 0 then return 0 end return 1 end");
}
int walk_routing_calls() { return std::stoi(lua_test::eval("calls")); }

std::shared_ptr<CManualTray> walk_tray() { return std::dynamic_pointer_cast<CManualTray>(io_sinks().front()); }

// The camera check of the emptied sockets, recorded by device; `then` runs inside it.
struct walk_camera_checks {
  brave_seams_scope scope;
  std::vector<std::string> devices;
  std::function<void()> then;
  walk_camera_checks() {
    options_set_automatic_vision_empty_check(true);
    brave_seams().f_socket_visual_check = [this](const std::shared_ptr<CKaDevice>& d) {
      devices.push_back(d->KioName());
      if (then) then();
    };
  }
};

int64_t walk_chips_in(const std::string& site) {
  int64_t n = 0;
  for (const auto& [name, s] : device(site)->GetSlotMap()) n += s->Payload() ? 1 : 0;
  return n;
}
int64_t walk_carried() {
  int64_t n = 0;
  for (const auto& z : ka_nozzles()) n += z->Payload() ? 1 : 0;
  return n;
}
void walk_fill(const std::string& site, int32_t code) {
  for (const auto& [name, s] : device(site)->GetSlotMap()) load(s, code);
}
void walk_empty_nozzles() {
  for (const auto& z : ka_nozzles())
    if (z->Payload()) z->Unload();
}

}  // namespace

TEST(brave_output_walk, NoFreeNozzleUnloadsNothing) {
  input_machine machine;
  walk_routing();
  walk_camera_checks checks;
  tray_counts(walk_tray(), 0, 20);
  walk_fill("A1", 0);
  for (size_t i = 0; i < ka_nozzles().size(); ++i) load(nozzle(i), 0);
  f_out_from_devices();
  EXPECT_EQ(walk_chips_in("A1"), 8);
  EXPECT_TRUE(checks.devices.empty());
  EXPECT_EQ(walk_routing_calls(), 0);
  lua_uninit();
}

TEST(brave_output_walk, AMultiSocketDeviceGetsOneSinglePairTripPerNozzleAndEndsTheWalk) {
  // Code 30 under "M8" has no planner: every chip comes out on a single-pair trip.
  input_machine machine;
  walk_routing();
  walk_camera_checks checks;
  tray_counts(walk_tray(), 0, 20);
  walk_fill("A1", 0);
  walk_fill("A2", 0);
  f_out_from_devices();
  EXPECT_EQ(walk_chips_in("A1"), 4);
  EXPECT_EQ(walk_carried(), 4);
  EXPECT_EQ(walk_chips_in("A2"), 8);
  EXPECT_EQ(checks.devices, (std::vector<std::string>{device("A1")->KioName()}));

  // Without room in the output every trip comes out empty: the nozzle count still ends the
  // loop, after one question to the routing per try.
  walk_empty_nozzles();
  tray_counts(walk_tray(), 0, 0);
  lua_test::run("calls = 0");
  EXPECT_TRUE(output_admit_pairs(f_output_pairs_for_device(device("A1"))).empty());
  const int per_try = walk_routing_calls();
  ASSERT_GT(per_try, 0);
  lua_test::run("calls = 0");
  f_out_from_devices();
  EXPECT_EQ(walk_chips_in("A1"), 4);
  EXPECT_EQ(walk_carried(), 0);
  EXPECT_EQ(walk_routing_calls(), per_try * static_cast<int>(ka_nozzles().size()));
  lua_uninit();
}

TEST(brave_output_walk, ThePlannersTripsComeFirst) {
  input_machine machine({.model = "tq05x", .io_model = "M8"});
  options_set_automatic_multipick(4);
  walk_routing();
  walk_camera_checks checks;
  tray_counts(walk_tray(), 0, 20);
  walk_fill("A1", 0);
  f_out_from_devices();
  // The first four-nozzle pattern took M1, M2, M5 and M6.
  for (const char* name : {"M1", "M2", "M5", "M6"}) EXPECT_FALSE(socket("A1", name)->Payload()) << name;
  EXPECT_EQ(walk_chips_in("A1"), 4);
  lua_uninit();
}

TEST(brave_output_walk, SingleSocketDevicesAreAllUnloadedInOneWalk) {
  input_machine machine({.model = "tq05a", .io_model = "S1"});
  walk_routing();
  walk_camera_checks checks;
  tray_counts(walk_tray(), 0, 20);
  auto devices = io_devices_in_use();
  ASSERT_GE(devices.size(), ka_nozzles().size());
  devices.resize(ka_nozzles().size());
  std::vector<std::string> names;
  for (const auto& d : devices) {
    ASSERT_EQ(d->GetSlotMap().size(), 1u);
    load(d->GetSlotMap().begin()->second, 0);
    names.push_back(d->KioName());
  }
  f_out_from_devices();
  for (const auto& d : devices) EXPECT_FALSE(d->GetSlotMap().begin()->second->Payload()) << d->KioName();
  EXPECT_EQ(walk_carried(), static_cast<int64_t>(devices.size()));
  EXPECT_EQ(checks.devices, names);
  lua_uninit();
}

TEST(brave_output_walk, AfterAnUnloadTheCameraCheckOrTheReadyWorker) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("dev", "device");
  input_machine machine;
  machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
  // Every empty socket in use asks the device application whether it is ready.
  options_set_skip_ready_check(0);
  for (const auto& [name, s] : device("A1")->GetSlotMap()) std::dynamic_pointer_cast<CSocket>(s)->hunger_set(1);
  walk_routing();
  tray_counts(walk_tray(), 0, 20);
  const auto ready_requests = [&] {
    int n = 0;
    for (const auto& e : peers.log()) n += e.target.find("/ready") != std::string::npos ? 1 : 0;
    return n;
  };
  {
    walk_camera_checks checks;
    options_set_automatic_device(true);
    load(socket("A1", "M1"), 0);
    peers.clear_log();
    f_out_from_devices();
    EXPECT_EQ(checks.devices.size(), 1u);
    EXPECT_TRUE(device("A1")->Timed_Join());
    EXPECT_EQ(ready_requests(), 0);
  }
  options_set_automatic_vision_empty_check(false);
  options_set_automatic_device(true);
  walk_empty_nozzles();
  load(socket("A1", "M1"), 0);
  peers.clear_log();
  f_out_from_devices();
  EXPECT_TRUE(eventually([&] { return ready_requests() > 0; }));
  EXPECT_TRUE(eventually([&] { return device("A1")->Timed_Join(); }));
  lua_uninit();
}

TEST(brave_output_walk, PassesWhileAnotherDeviceHoldsChips) {
  struct row {
    const char* what;
    int chips;           // finished chips in A1, one taken per pass
    bool drop_all;       // the camera check stand-in empties every nozzle
    size_t passes;
    bool spontaneous;    // "do spontaneous nozzle to."
  };
  for (const row& r : {row{"A1 keeps chips: five passes", 8, false, 5, false},
                       row{"A1 emptied after two passes", 2, false, 2, true},
                       row{"nothing carried after the first pass", 8, true, 1, false}}) {
    SCOPED_TRACE(r.what);
    input_machine machine;
    walk_routing();
    walk_camera_checks checks;
    tray_counts(walk_tray(), 0, 20);
    // Three nozzles carry chips, the fourth takes one chip per pass; the stand-in then frees it
    // (or every nozzle), as if the chip were gone.
    for (size_t i = 0; i + 1 < ka_nozzles().size(); ++i) load(nozzle(i), 0);
    const auto last = ka_nozzles().back();
    checks.then = [&] {
      if (r.drop_all) walk_empty_nozzles();
      else if (last->Payload()) last->Unload();
    };
    int placed = 0;
    for (const auto& [name, s] : device("A1")->GetSlotMap())
      if (placed++ < r.chips) load(s, 0);
    log_capture log;
    f_out_from_devices_spontaneous();
    EXPECT_EQ(checks.devices.size(), r.passes);
    EXPECT_EQ(walk_chips_in("A1"), r.chips - static_cast<int64_t>(r.passes));
    EXPECT_EQ(log.contains("do spontaneous nozzle to."), r.spontaneous);
    lua_uninit();
  }
}
