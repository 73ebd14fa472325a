// Delivering carried chips and the run's start-up clean-up: the order in which chips leave the
// head, the rule that keeps chips with a result out of the sockets, the forgetting of chips the
// nozzles lost or cannot deliver, and the devices brought to running or idle. The placings are
// recording stand-ins in the seam table; the media brackets are seen through recording media.
#include "run/brave_recovery.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input_fixture.h"
#include "media/ka_socket.h"
#include "media/ka_stations.h"
#include "motion/ka_clamp.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/running.h"
#include "run/brave_seams.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "vision/ka_vision.h"

using namespace input_test;

namespace {

// One shared record of media brackets and placings in the order they happen, so a test can check
// which came inside which. The tests compare it whole, so it is emptied before each test and each
// table row.
std::vector<std::string> trail;

class trail_sink : public CKio {
 public:
  using CKio::CKio;
  int BeginPlace() override { return note("BeginPlace"); }
  int EndPlace() override { return note("EndPlace"); }
  int BeginPick() override { return note("BeginPick"); }
  int EndPick() override { return note("EndPick"); }

 private:
  int note(const char* what) {
    trail.push_back(KioTag() + " " + what);
    return 0;
  }
};

// Records the pick brackets only; a place bracket called on this device leaves no entry in the
// trail.
class trail_device : public CKaDevice {
 public:
  explicit trail_device(const std::string& site) : CKaDevice(site, nullptr) {}
  int BeginPick() override {
    trail.push_back(KioTag() + " BeginPick");
    return 0;
  }
  int EndPick() override {
    trail.push_back(KioTag() + " EndPick");
    return 0;
  }
};

class delivering : public ::testing::Test {
 protected:
  void SetUp() override {
    trail.clear();
    sinks_before = io_sinks();
    devices_before = io_devices();
    io_sinks_set(engine_test::appended(sinks_before, std::make_shared<trail_sink>("Sink X", "SX")));
    io_devices_set(engine_test::appended(devices_before, std::make_shared<trail_device>("Z9")));
    // The placings unload the nozzle as a real placing would.
    brave_seams().f_place_to_socket = [](const std::shared_ptr<CKaNozzle>& n) {
      trail.push_back(fmt::format("socket {}", n->GetSlotName()));
      n->Unload();
    };
    brave_seams().output_placeto_slot = [](const std::shared_ptr<CKaNozzle>& n) {
      // The code is read before Unload, since the nozzle has no payload afterwards. It is the code
      // at the moment of placing, which may differ from the one the chip was loaded with.
      trail.push_back(fmt::format("sink {} code {}", n->GetSlotName(), n->Payload()->status_code()));
      n->Unload();
    };
  }
  void TearDown() override {
    // The media lists outlive the test, so the saved ones go back. Some tests end with chips still
    // on the head; those are unloaded here.
    io_sinks_set(sinks_before);
    io_devices_set(devices_before);
    for (const auto& n : ka_nozzles())
      if (n->Payload()) n->Unload();
  }

  input_machine machine;
  brave_seams_scope seams;
  bnw_media_t sinks_before;
  bnw_devices_t devices_before;
};

}  // namespace

TEST_F(delivering, ChipsLeaveForTheSinksHighestCodeFirstInNozzleOrderOtherwise) {
  struct order_case {
    std::vector<std::pair<size_t, int>> chips;  // nozzle index, code
    std::vector<std::string> placed;
  };
  // Names count from one, indexes from zero: codes 0 and 3 on nozzles 0 and 1 leave as Nozzle2,
  // then Nozzle1. In the second case the two chips with code 2 tie, so the lower nozzle goes
  // first.
  for (const auto& c : std::vector<order_case>{order_case{{{0, 0}, {1, 3}}, {"sink Nozzle2 code 3", "sink Nozzle1 code 0"}},
                        order_case{{{0, 2}, {2, 2}, {3, 0}},
                                   {"sink Nozzle1 code 2", "sink Nozzle3 code 2", "sink Nozzle4 code 0"}},
                        order_case{{}, {}}}) {
    trail.clear();
    for (const auto& [n, code] : c.chips) load(nozzle(n), code);
    f_out_to_sinks();
    std::vector<std::string> placed;
    for (const auto& t : trail)
      if (t.rfind("sink ", 0) == 0) placed.push_back(t);
    EXPECT_EQ(placed, c.placed);
    // Every sink's brackets, around the placings, also with nothing carried.
    EXPECT_EQ(trail.front(), "SX BeginPlace");
    EXPECT_EQ(trail.back(), "SX EndPlace");
  }
}

TEST_F(delivering, AChipWithAResultNeverGoesIntoASocket) {
  carry(0, socket("A1", "M1"));
  // Addressed to a socket like its neighbours, but loaded with code 0, which already counts as a
  // result.
  load(nozzle(1), 0, socket("A1", "M2")->node_name());
  carry(2, socket("A1", "M3"));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "oops! This is a logic error, placing a burnt ic into socket.",
                           [] { brave::f_in_to_devices(); }));
  // The chip before the refused one stays placed, and the one after it is not reached. No Z9
  // bracket appears either: f_in_to_devices only places, and the brackets come with the whole
  // clean-up.
  EXPECT_EQ(trail, (std::vector<std::string>{"socket Nozzle1"}));
  EXPECT_TRUE(nozzle(1)->Payload());
  EXPECT_TRUE(nozzle(2)->Payload());
}

TEST_F(delivering, OnlyPassedChipsStopAtTheGateGuardAndEveryNozzleTurnsToZero) {
  // A station without a pin checker turns a passed chip into a failed one (99) and discards it.
  auto station = std::make_shared<CKaGateguard>();
  station->conf_load();
  ka_gateguard_set(station);
  load(nozzle(0), 2);
  load(nozzle(1), 0);
  load(nozzle(3), -1);
  // Every turn is started before the first wait, so the nozzles rotate together. Starting from 30
  // degrees makes the zero checked below a real movement.
  for (const auto& n : ka_nozzles()) n->rotate_to(30.0);
  for (const auto& n : ka_nozzles()) n->rotate_wait();
  f_out_nozzleto_slot_passed();
  ka_gateguard_set(nullptr);
  // Nozzle1 with code 2 and Nozzle4 with code -1 are passed over. Code 99 instead of 0 shows that
  // the station judged the chip before it was placed.
  EXPECT_EQ(trail, (std::vector<std::string>{"sink Nozzle2 code 99"}));
  f_nozzles_to_zero();
  for (const auto& n : ka_nozzles()) {
    n->rotate_wait();
    EXPECT_DOUBLE_EQ(n->angle(), 0.0) << n->GetSlotName();
  }
}

TEST_F(delivering, TheCleanUpFinishesTheInterruptedHalfByTheHeadDirection) {
  struct recovery_case {
    const char* direction;  // nullptr: never written
    bool vacuum;
    std::vector<std::pair<size_t, int>> chips;  // nozzle index, code (-1: bound for a socket)
    std::vector<std::string> trail;
    std::vector<std::string> warnings;  // "<text>" + chip of that nozzle index
  };
  // The sink's pick bracket encloses its place bracket, and inside them code 2 leaves before code
  // 0.
  const std::vector<std::string> to_sinks = {"SX BeginPick",        "SX BeginPlace", "sink Nozzle3 code 2",
                                             "sink Nozzle1 code 0", "SX EndPlace",   "SX EndPick"};
  // The missing direction first: nothing has written it yet in this process's store.
  const std::vector<recovery_case> table = {
      {nullptr, true, {{0, 0}, {2, 2}}, to_sinks, {}},
      {"IN", true, {{1, -1}}, {"Z9 BeginPick", "socket Nozzle2", "Z9 EndPick"}, {}},
      {"IN", false, {{1, -1}}, {}, {"forgetting: @1"}},
      {"OUT", true, {{0, 0}, {2, 2}}, to_sinks, {}},
      {"SIDEWAYS", true, {{0, 0}, {3, -1}}, {}, {"forgetting with force: @0", "forgetting with force: @3"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.direction ? c.direction : "(missing)");
    trail.clear();
    // With 0 the nozzle no longer counts as holding its chip, so the third row forgets it where
    // the second row, with -1, places it.
    machine_conf.fake_nozzle_issucked_max = c.vacuum ? -1 : 0;
    // The direction persists from row to row, so the unwritten case works only as the first row;
    // it must then read as "OUT".
    if (c.direction) {
      head_direction_set(c.direction);
    }
    EXPECT_EQ(head_direction_get(), c.direction ? c.direction : "OUT");
    std::map<size_t, int64_t> ids;
    // In this table -1 is only a marker and is not loaded as a code: {1, -1} makes nozzle 1 carry
    // a chip bound for socket M2.
    for (const auto& [n, code] : c.chips)
      ids[n] = code == -1 ? carry(n, socket("A1", "M" + std::to_string(n + 1))) : load(nozzle(n), code);
    log_capture log;
    brave::f_finish_pending_op();
    EXPECT_EQ(trail, c.trail);
    for (const auto& w : c.warnings) {
      // The chip's id is known only at run time, so '@' holds its place: "forgetting: @1" with id
      // 57 on nozzle 1 must be logged as "forgetting: 57 from 1".
      const size_t at = w.find('@');
      const size_t n = std::stoul(w.substr(at + 1));
      EXPECT_TRUE(log.contains(fmt::format("{}{} from {}", w.substr(0, at), ids[n], n))) << w;
      // The record stays, bound to nothing.
      EXPECT_NO_THROW(CParcel{ids[n]});
    }
    if (c.warnings.empty()) EXPECT_FALSE(log.contains("forgetting"));
    // Placed, lost or undeliverable, no chip may remain on the head when the clean-up ends.
    for (const auto& n : ka_nozzles()) EXPECT_FALSE(n->Payload()) << n->GetSlotName();
  }
  machine_conf.fake_nozzle_issucked_max = -1;
}

TEST_F(delivering, ANozzleLeftLoadedByItsPlacingIsForgottenWithForce) {
  brave_seams().f_place_to_socket = [](const std::shared_ptr<CKaNozzle>& n) {
    trail.push_back(fmt::format("socket {}", n->GetSlotName()));
  };
  head_direction_set("IN");
  const int64_t id = carry(1, socket("A1", "M2"));
  log_capture log;
  brave::f_finish_pending_op();
  EXPECT_EQ(trail, (std::vector<std::string>{"Z9 BeginPick", "socket Nozzle2", "Z9 EndPick"}));
  EXPECT_TRUE(log.contains(fmt::format("forgetting with force: {} from 1", id)));
  EXPECT_FALSE(nozzle(1)->Payload());
}

namespace {

class mrproper : public ::testing::Test {
 protected:
  void SetUp() override {
    port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    peersim::device_configure(port, parse_json(R"({"sites": {"A1": {"status": [1, 3]}}})"));
    // From here on the log holds only requests made by the test itself, which status_polls relies
    // on.
    peers.clear_log();
  }
  void TearDown() override {
    // A resumed device keeps working in the background and polls the peer. It has to finish before
    // the fixture's members, the peer server among them, are destroyed.
    for (const auto& d : io_devices()) EXPECT_TRUE(eventually([&] { return d->Timed_Join(); }));
  }
  size_t status_polls(const std::string& site) const {
    size_t n = 0;
    for (const auto& e : peers.log())
      if (e.target.find("/device/" + site + "/status") != std::string::npos) ++n;
    return n;
  }

  // Socket clamps on card outputs, so a clamp's state is the card's.
  input_machine machine{{.model = "tq05e", .card = machine_test::card::sim}};
  peersim::server peers;
  uint16_t port = 0;
};

}  // namespace

TEST_F(mrproper, RunningDevicesAreResumedAndEveryOtherBecomesIdle) {
  const auto clamps = ka_clamps();
  // Puts the vision into a known scenario, so that leaving it can be seen after the clean-up.
  ka_vision()->Use(CKaVision::socket_cell);
  device("A1")->SetDeviceStatus(DEVICE_RUNNING);
  device("A2")->SetDeviceStatus(DEVICE_BAD);
  device("B1")->SetDeviceStatus(DEVICE_DONE);
  load(socket("B1", "M1"), 0);
  // B1 holds chips with different codes, and still has to become ready.
  load(socket("B1", "M5"), 3);
  // Both clamps start switched off, so a clamp found on afterwards was switched by the clean-up:
  // expected for B1, which becomes idle, and not for A1, which is running.
  for (const auto& site : {"A1", "B1"})
    if (clamps.count(site)) clamps.at(site)->Switch(false);
  brave::f_mrproper();
  EXPECT_NE(ka_vision()->CurrentScenario(), std::optional<CKaVision::SCENARIO>(CKaVision::socket_cell));
  // Resuming happens in the background, so it is proved by the first status request reaching the
  // peer, waited for rather than read at once.
  EXPECT_TRUE(eventually([&] { return status_polls("A1") > 0; }));
  EXPECT_EQ(device("A2")->GetDeviceStatus(), DEVICE_READY);
  EXPECT_EQ(device("B1")->GetDeviceStatus(), DEVICE_READY);
  ASSERT_TRUE(clamps.count("B1"));
  EXPECT_TRUE(clamps.at("B1")->State());
  // The running device keeps its clamp as it was.
  EXPECT_FALSE(clamps.at("A1")->State());
}
