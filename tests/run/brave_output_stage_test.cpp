// The output stage of a production step on built machines, with recording output and NG
// places: the head direction, the order of the placed chips, the NG-ratio rows, the gate-guard
// pass with the pin checker of the peers' stand-in, the placing brackets, the pick passes and
// what a failed pick or a refused move leaves behind.
#include "run/brave_output_stage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/bnw_ng_ratio.h"
#include "engine/tarsel3d.h"
#include "head/ka_head.h"
#include "media/ka_socket.h"
#include "media/ka_stations.h"
#include "motion/ka_motion.h"
#include "output_place_fixture.h"
#include "peer_sim.h"
#include "run/brave_recovery.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/peer_test_util.h"
#include "support/sqlite_rows.h"
#include "support/wait.h"

using namespace input_test;
using namespace output_test;

namespace {

// Every nozzle straight over the head's point and every socket where the head reaches it.
void stage_align() {
  for (const auto& n : ka_nozzles()) n->offset_slot().set_org(0, 0, 0);
  for (const auto& [site, d] : ka_devices())
    for (const auto& [name, s] : d->GetSlotMap()) s->set_org(100, 50, 10);
}

// The stage with nothing but its own steps.
void stage_quiet() {
  machine_conf.automatic_output_correction = true;
  machine_conf.nozzle_check_after_place_at_slot = false;
  machine_conf.gateguard_used = false;
  options_set_automatic_vision_empty_check(false);
  options_set_automatic_device(false);
  brave_checkpoints.clear();
  stage_align();
}

// The rows of the NG-ratio window: "socket code" each.
std::vector<std::string> ng_rows() {
  std::vector<std::string> out;
  for (const auto& r : sqlite_rows(ng_ratio_db_handle(), "SELECT socket, code FROM codes ORDER BY rowid"))
    out.push_back(r[0] + " " + r[1]);
  return out;
}

struct ng_window {
  ng_window() { ng_ratio_db_open(); }
  ~ng_window() { ng_ratio_db_close(); }
};

// The carried chips in the order they were placed, by their codes.
struct placed_codes {
  probe_notifications notes;
  std::vector<int> codes;
  std::vector<std::shared_ptr<CParcel>> watched;
  placed_codes() {
    notes.on_note = [this] {
      // The chip just placed is the one whose record now names its place.
      for (auto& chip : watched)
        if (chip && !chip->get_out_cell().empty()) {
          codes.push_back(chip->status_code());
          chip.reset();
        }
    };
  }
  void watch(int64_t id) { watched.push_back(std::make_shared<CParcel>(id)); }
};

}  // namespace

TEST(brave_output_stage, CarriedChipsAreCountedAndPlacedFailedFirstBetweenTheBrackets) {
  input_machine machine;
  stage_quiet();
  placing_media media;
  ng_window window;
  head_direction_set("IN");
  const int64_t pass = load(nozzle(0), 0, "A1_M8_M1");
  const int64_t fail = load(nozzle(2), 3, "A2_M8_M5");
  placed_codes placed;
  placed.watch(pass);
  placed.watch(fail);
  from_device_to_output();

  EXPECT_EQ(head_direction_get(), "OUT");
  EXPECT_EQ(placed.codes, (std::vector<int>{3, 0}));
  EXPECT_EQ(ng_rows(), (std::vector<std::string>{"A1_M8_M1 0", "A2_M8_M5 3"}));
  EXPECT_FALSE(nozzle(0)->Payload());
  EXPECT_FALSE(nozzle(2)->Payload());
  EXPECT_EQ(media.out->calls, (std::vector<std::string>{"BeginPlace", "BeginPlace", "BeginCellPlace 0 Cell1",
                                                        "EndCellPlace 0 Cell1", "AfterCellPlace 0 Cell1",
                                                        "EndPlace", "EndPlace"}));
  EXPECT_EQ(media.ng->calls, (std::vector<std::string>{"BeginCellPlace 2 Cell1", "EndCellPlace 2 Cell1",
                                                       "AfterCellPlace 2 Cell1"}));
}

TEST(brave_output_stage, WithNothingToDoEveryOutputIsStillBracketedTwice) {
  input_machine machine;
  stage_quiet();
  placing_media media;
  ng_window window;
  from_device_to_output();
  EXPECT_EQ(media.out->calls, (std::vector<std::string>{"BeginPlace", "BeginPlace", "EndPlace", "EndPlace"}));
  EXPECT_TRUE(media.ng->calls.empty());
  EXPECT_TRUE(ng_rows().empty());
}

TEST(brave_output_stage, FinishedChipsComeOutOfTheDevicesAndGoToTheirPlaces) {
  input_machine machine;
  stage_quiet();
  placing_media media;
  ng_window window;
  only_device("A1");
  const int64_t a = load(socket("A1", "M1"), 0);
  const int64_t b = load(socket("A1", "M2"), 5);
  placed_codes placed;
  placed.watch(a);
  placed.watch(b);
  from_device_to_output();
  EXPECT_FALSE(socket("A1", "M1")->Payload());
  EXPECT_FALSE(socket("A1", "M2")->Payload());
  EXPECT_EQ(placed.codes, (std::vector<int>{5, 0}));
  EXPECT_EQ(media.out->cell(1)->Payload()->id(), a);
  EXPECT_EQ(media.ng->cell(1)->Payload()->id(), b);
  EXPECT_EQ(ng_rows().size(), 2u);
}

TEST(brave_output_stage, ARefusedMoveEndsTheStageWithTheChipsStillCarried) {
  input_machine machine;
  stage_quiet();
  placing_media media;
  ng_window window;
  head_direction_set("IN");
  const int64_t id = load(nozzle(1), 0);
  only_device("A1");
  load(socket("A1", "M1"), 0);
  motion_set_machine_safe(false);
  const raised e = catch_botex([] { from_device_to_output(); });
  motion_set_machine_safe(true);
  ASSERT_TRUE(e.thrown);
  EXPECT_NE(e.code, BE_SENSOR);
  // Written before the first pick was tried.
  EXPECT_EQ(head_direction_get(), "OUT");
  EXPECT_EQ(nozzle(1)->Payload()->id(), id);
  EXPECT_TRUE(socket("A1", "M1")->Payload());
  EXPECT_TRUE(media.out->calls.empty());
}

TEST(brave_output_stage, TheRepeatedPassesServeSeveralNozzlesOrTheS1Model) {
  struct row {
    const char* model;
    const char* io_model;
    bool repeated;
  };
  for (const row& r : {row{"tq02", "S1", true}, row{"tq02", "M8", false}, row{"tq05", "S4", true}}) {
    SCOPED_TRACE(std::string(r.model) + " " + r.io_model);
    input_machine machine({.model = r.model, .io_model = r.io_model});
    stage_quiet();
    placing_media media;
    ng_window window;
    options_set_machine_io_model(r.io_model);
    // A chip carried and no device holding one: the repeated passes say so and end.
    load(nozzle(0), 0);
    log_capture log;
    from_device_to_output();
    EXPECT_EQ(log.contains("do spontaneous nozzle to."), r.repeated);
    EXPECT_FALSE(nozzle(0)->Payload());
  }
}

namespace {

int stage_air_channel(int n) { return conf_value_json(fmt::format("nozzle{}_air_sensor_i", n + 1)).asInt(); }

// A four-nozzle "S4" machine on the card library stand-in, with its gate-guard station and the
// pin checker of the peers' stand-in.
struct stage_card_machine : input_machine {
  stage_card_machine() : input_machine({.model = "tq05", .io_model = "S4", .card = machine_test::card::sim}) {
    stage_quiet();
    machine_conf.nozzle_vacuum_test = false;
    machine_conf.gateguard_stable_time = 0;
    machine_conf.gateguard_wait_time = 300;
    machine_conf.d3_angle_as = "device";
    auto station = std::make_shared<CKaGateguard>();
    station->conf_load();
    station->GetSlotMap().begin()->second->set_org(150, 60, 0);
    ka_gateguard_set(station);
    port = checker.add_peer("pins", "pin3d");
    machine_conf.gateguard_uri = "http://127.0.0.1:" + std::to_string(port);
    pin3d_init();
  }
  ~stage_card_machine() {
    pin3d_uninit();
    checker.stop();
    ka_gateguard_set(nullptr);
    head_test::chip_under(1, false);
    head_test::force_input(stage_air_channel(0), "null");
  }
  peersim::server checker;
  uint16_t port = 0;
};

}  // namespace

TEST(brave_output_stage, ThePinCheckRunsOnlyWithBothSwitchesAndSendsARefusedChipFirst) {
  struct row {
    const char* what;
    bool used;
    bool option;
    const char* reply;
    int first_code;
  };
  for (const row& r : {row{"the pass answer", true, true, "#OK\r\n", 3}, row{"another reply", true, true, "NG\r\n", 99},
                       row{"station not used", false, true, "NG\r\n", 3},
                       row{"option off", true, false, "NG\r\n", 3}}) {
    SCOPED_TRACE(r.what);
    stage_card_machine machine;
    // No vacuum is felt on this stand-in's nozzles without chips under them.
    machine_conf.automatic_pick_place_mode = 1;
    machine_conf.gateguard_used = r.used;
    options_set_automatic_use_gateguard(r.option);
    placing_media media;
    ng_window window;
    machine.checker.enqueue("pins", "check", {peer_test::reply(r.reply)});
    const int64_t pass = load(nozzle(0), 0, "A1_S4_S1");
    const int64_t fail = load(nozzle(1), 3, "A1_S4_S2");
    placed_codes placed;
    placed.watch(pass);
    placed.watch(fail);
    from_device_to_output();
    // The rows hold the codes as they came out of the devices, before the pin check.
    EXPECT_EQ(ng_rows(), (std::vector<std::string>{"A1_S4_S1 0", "A1_S4_S2 3"}));
    ASSERT_EQ(placed.codes.size(), 2u);
    EXPECT_EQ(placed.codes[0], r.first_code);
    EXPECT_EQ(CParcel(pass).status_code(), r.first_code == 99 ? 99 : 0);
    EXPECT_EQ(CParcel(pass).get_out_cell().rfind(r.first_code == 99 ? "NG1" : "OUT1", 0), 0u)
        << CParcel(pass).get_out_cell();
    machine.checker.reset();
  }
}

TEST(brave_output_stage, AFailedSocketPickStillPlacesTheCarriedChipsThenEndsTheRunWithTheSameError) {
  stage_card_machine machine;
  placing_media media;
  ng_window window;
  only_device("A1");
  // The first nozzle really holds its chip; the socket's chip is not there for the third.
  nozzle_takes_a_chip(0);
  head_test::chip_under(1, false);
  const int64_t carried = load(nozzle(0), 3, "A2_S4_S1");
  const int64_t left = load(socket("A1", "S3"), 0);

  log_capture log;
  bool caught = false;
  try {
    from_device_to_output();
  } catch (const botex& e) {
    caught = true;
    EXPECT_EQ(botex_code(e), BE_SENSOR);
    EXPECT_EQ(botex_payload(e)["slot"].asString(), "S3");
    EXPECT_EQ(botex_payload(e)["nozzle"].asInt(), 2);
    // The copy keeps where the failure was raised.
    EXPECT_EQ(botex_file(e).find("brave_output_stage"), std::string::npos) << botex_file(e);
    EXPECT_GT(botex_line(e), 0);
  }
  EXPECT_TRUE(caught);
  EXPECT_TRUE(log.contains("continue ... "));
  EXPECT_FALSE(nozzle(0)->Payload());
  ASSERT_TRUE(media.ng->cell(1)->Payload());
  EXPECT_EQ(media.ng->cell(1)->Payload()->id(), carried);
  EXPECT_EQ(socket("A1", "S3")->Payload()->id(), left);
  // Every output was bracketed by the placing after the failure.
  EXPECT_EQ(media.out->calls, (std::vector<std::string>{"BeginPlace", "BeginPlace", "EndPlace", "EndPlace"}));
}
