// The gate-guard pin check and the discard to NG places on built machines: the checker is the
// pin checker of the peers' stand-in, the placing a recording stand-in in the run's seam table.
#include "run/brave_output_discard.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ka_head_parse.h"
#include "core/ka_point.h"
#include "engine/bnw_counts.h"
#include "engine/tarsel3d.h"
#include "head/ka_head.h"
#include "input_fixture.h"
#include "output_place_fixture.h"
#include "lua/scriptify.h"
#include "media/ka_stations.h"
#include "media/media_fixture.h"
#include "peer_sim.h"
#include "run/brave_seams.h"
#include "support/expect.h"
#include "support/lua_test_util.h"
#include "support/log_capture.h"
#include "support/peer_test_util.h"
#include "support/test_clock.h"

using namespace input_test;
using namespace std::chrono_literals;

namespace {

// The output placing as the discard calls it: the nozzle, and the chip's code then (-2: none).
struct discard_placings {
  // Members are built in order and before the constructor's body, so the scope is already in place
  // when the body replaces a seam, and it goes last when the object is destroyed.
  brave_seams_scope scope;
  struct call {
    std::string nozzle;
    int code;
  };
  std::vector<call> calls;
  // Optional hook run inside the placing, right after the call is recorded, so a test can sample
  // the machine's state at that very moment.
  std::function<void()> also;
  discard_placings() {
    brave_seams().output_placeto_slot = [this](const std::shared_ptr<CKaNozzle>& n) {
      const auto chip = n->Payload();
      calls.push_back({n->name(), chip ? chip->status_code() : -2});
      if (also) also();
    };
  }
};

// The cast gives null when the first NG place is not a manual tray. The tests use the result
// unchecked, so they depend on the machine being built with a tray there.
std::shared_ptr<CManualTray> discard_first_ng() { return std::dynamic_pointer_cast<CManualTray>(io_ng_sinks().front()); }

// A second NG place of three places with `taken` of them occupied.
std::shared_ptr<media_test::test_kio> discard_second_ng(int taken) {
  // The new place is appended behind the existing ones, so the tray that discard_first_ng()
  // returns stays at the front. With three cells, a `taken` of 3 makes it full and 2 leaves one
  // cell free.
  auto place = media_test::test_kio::make("NG2", "NG2");
  place->cells = 3;
  place->conf_load();
  place->iocap_set(3);
  place->count_set(taken);
  place->clear();
  io_ng_sinks_set(engine_test::appended(io_ng_sinks(), place));
  return place;
}

int discard_count(const std::vector<KIO_SIG>& codes, KIO_SIG code) {
  return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

}  // namespace

TEST(brave_output_discard, AFullNgPlaceIsResetOnTheSpotThenTheChipIsPlaced) {
  input_machine machine;
  // With the stop off, a full place is reset by the discard itself instead of raising. The first
  // tray gets five free cells and the second place has 3 of 3 taken, so only the second one calls
  // for a reset.
  options_set_automatic_stop_at_ng_full(false);
  tray_counts(discard_first_ng(), 0, 5);
  const auto second = discard_second_ng(3);
  const int64_t id = load(nozzle(1), 99);
  discard_placings placings;
  // No real count is -1, so finding 0 later also proves that the placing was reached.
  int count_when_placed = -1;
  // The count is read from within the placing. Reading it after the discard had returned would
  // show that the reset happened, but not that it came before the placing.
  placings.also = [&] { count_when_placed = static_cast<int>(second->count_get()); };
  log_capture log;
  f_discard_to_sink(nozzle(1));
  const auto codes = second->events.codes();
  EXPECT_GE(discard_count(codes, KS_RESET), 1);
  EXPECT_GE(discard_count(codes, KS_COUNTER), 1);
  EXPECT_FALSE(second->Wait_Reset());
  EXPECT_EQ(count_when_placed, 0);
  ASSERT_EQ(placings.calls.size(), 1u);
  EXPECT_EQ(placings.calls[0].nozzle, nozzle(1)->name());
  EXPECT_EQ(placings.calls[0].code, 99);
  // The doubled backslashes are meant: the logged text holds a backslash and the letter n as two
  // characters, not a line break.
  EXPECT_TRUE(log.contains("discardingnozzle: " + nozzle(1)->name() + "\\npayload id: " + std::to_string(id) + "\\n"))
      << ::testing::PrintToString(log.messages());
  // The first NG place had room: left alone.
  EXPECT_FALSE(discard_first_ng()->Wait_Reset());
  EXPECT_EQ(discard_first_ng()->Unoccupied(), 5);
}

TEST(brave_output_discard, WithStopAtNgFullTheFirstFullPlaceStopsTheRunAfterTheHeadWentToZero) {
  input_machine machine;
  options_set_automatic_stop_at_ng_full(true);
  machine_conf.zero_position = "100 50 0";
  const auto head = ka_head();
  // The head is driven to the zero point once to learn which coordinates it reports there, then
  // sent away. Matching those coordinates later can therefore only come from a move made by the
  // discard.
  head->CameraTo(ka_point_parse("100 50 0"), 1, {1.0, 1.0, 1.0});
  const double zero_x = head->get_x(), zero_y = head->get_y();
  head->CameraTo(ka_point_parse("300 200 0"), 1, {1.0, 1.0, 1.0});

  // No free cell: this place is full, while the second one below has all three cells free.
  tray_counts(discard_first_ng(), 0, 0);
  discard_second_ng(0);  // the chip's own place could take it
  lua_init();
  // Code 99 gets the answer 2, which routes the chip to the second NG place. The stop is thus
  // caused by a full place that this chip would not have gone to.
  lua_test::run("function parcel_triage(code, n) if code == 0 then return 0 end return 2 end");
  const int64_t id = load(nozzle(0), 99);
  discard_placings placings;
  const std::string text = "Sink(" + discard_first_ng()->KioTag() + ") is full.";
  EXPECT_TRUE(expect_botex(BE_NONERROR, text, [] { f_discard_to_sink(nozzle(0)); }));
  EXPECT_DOUBLE_EQ(head->get_x(), zero_x);
  EXPECT_DOUBLE_EQ(head->get_y(), zero_y);
  // The raise comes before any placing, so the chip with its id is still on the nozzle and the run
  // can go on with it later.
  ASSERT_TRUE(nozzle(0)->Payload());
  EXPECT_EQ(nozzle(0)->Payload()->id(), id);
  // The full place is left asking for its reset and its count is untouched: with the stop on,
  // nothing is emptied on the spot.
  EXPECT_TRUE(discard_first_ng()->Wait_Reset());
  EXPECT_EQ(discard_first_ng()->Unoccupied(), 0);
  EXPECT_TRUE(placings.calls.empty());
  lua_uninit();
}

TEST(brave_output_discard, APlaceWithOneFreeCellIsUntouchedAndAnEmptyNozzleIsHandedOnAllTheSame) {
  input_machine machine;
  // The stop is on, so taking a place with one free cell for a full one would raise here instead
  // of passing unnoticed. Both places are at that edge: one free cell in the tray, 2 of 3 taken in
  // the second.
  options_set_automatic_stop_at_ng_full(true);
  tray_counts(discard_first_ng(), 0, 1);
  const auto second = discard_second_ng(2);
  discard_placings placings;
  log_capture log;
  EXPECT_NO_THROW(f_discard_to_sink(nozzle(2)));
  EXPECT_FALSE(discard_first_ng()->Wait_Reset());
  EXPECT_FALSE(second->Wait_Reset());
  EXPECT_TRUE(second->events.codes().empty());
  EXPECT_EQ(second->count_get(), 2);
  ASSERT_EQ(placings.calls.size(), 1u);
  // The code -2 is the recorder's mark for a nozzle without a chip: the discard still calls the
  // placing and leaves it to deal with the empty nozzle.
  EXPECT_EQ(placings.calls[0].code, -2);
  EXPECT_TRUE(log.contains("discarding" + nozzle(2)->name())) << ::testing::PrintToString(log.messages());
}

TEST(brave_output_discard, TheDiscardedChipEndsInItsNgPlace) {
  input_machine machine;
  output_test::placing_media media;
  const int64_t id = load(nozzle(0), 99);
  f_discard_to_sink(nozzle(0));
  EXPECT_FALSE(nozzle(0)->Payload());
  ASSERT_TRUE(media.ng->cell(1)->Payload());
  EXPECT_EQ(media.ng->cell(1)->Payload()->id(), id);
  EXPECT_TRUE(media.out->calls.empty());
}

namespace {

// A four-nozzle machine on the card library stand-in with its gate-guard station and the pin
// checker of the peers' stand-in.
struct gate_machine : input_machine {
  // The base is built from setup() before any member of this type exists, which is why setup() is
  // static. The checker has to be added as a peer before its port can go into the address, and the
  // address is set before pin3d_init().
  gate_machine() : input_machine(setup()) {
    machine_conf.nozzle_vacuum_test = false;
    machine_conf.gateguard_stable_time = 0;
    machine_conf.gateguard_wait_time = 300;
    machine_conf.d3_angle_as = "device";
    // A place angle other than zero, which the test of the presenting angle needs to tell its two
    // cases apart.
    options_set_io_place_angle(90.0);
    auto station = std::make_shared<CKaGateguard>();
    station->conf_load();
    station->GetSlotMap().begin()->second->set_org(150, 60, 0);
    ka_gateguard_set(station);
    port = checker.add_peer("pins", "pin3d");
    machine_conf.gateguard_uri = "http://127.0.0.1:" + std::to_string(port);
    pin3d_init();
    head_test::journal_clear();
  }
  ~gate_machine() {
    // This body runs before the members and the base are destroyed: the client side is closed
    // first, then the server, and the station is taken out of the global so that it does not
    // outlive this machine there.
    pin3d_uninit();
    checker.stop();
    ka_gateguard_set(nullptr);
  }
  static machine_setup setup() {
    machine_setup s;
    s.model = "tq05";
    s.io_model = "S4";
    s.card = machine_test::card::sim;
    return s;
  }
  peersim::server checker;
  uint16_t port = 0;
};

}  // namespace

TEST(brave_output_gate, TheCheckersAnswerDecidesTheChipsCode) {
  // The three outcomes: the chip keeps code 0, the chip gets code 99 and goes to the discard, or
  // the call raises with the code left as it was.
  enum class then { passes, discarded, raises };
  peersim::answer silent;
  silent.act = peersim::answer::action::hold;
  struct row {
    const char* what;
    peersim::answer answer;
    bool handle;
    then outcome;
  };
  // Each row builds its own machine. In the third row the queued answer would pass the chip, so
  // the discard there can only come from the missing handle.
  for (const row& r : {row{"the pass answer", peer_test::reply("#OK\r\n"), true, then::passes},
                       row{"another reply", peer_test::reply("NG\r\n"), true, then::discarded},
                       row{"no checker handle", peer_test::reply("#OK\r\n"), false, then::discarded},
                       row{"silence", silent, true, then::raises}}) {
    SCOPED_TRACE(r.what);
    gate_machine machine;
    // The machine's destructor calls pin3d_uninit() again, so that function has to bear a second
    // call in a row.
    if (!r.handle) pin3d_uninit();
    machine.checker.enqueue("pins", "check", {r.answer});
    const int64_t id = load(nozzle(1), 0);
    discard_placings placings;
    log_capture log;
    const raised e = catch_botex([] { output_nozzleto_slot(nozzle(1)); });
    ASSERT_TRUE(nozzle(1)->Payload());  // the placing stand-in moves nothing
    EXPECT_EQ(nozzle(1)->Payload()->id(), id);
    switch (r.outcome) {
      case then::passes:
        EXPECT_FALSE(e.thrown);
        EXPECT_EQ(nozzle(1)->Payload()->status_code(), 0);
        EXPECT_TRUE(placings.calls.empty());
        break;
      case then::discarded:
        EXPECT_FALSE(e.thrown);
        EXPECT_EQ(nozzle(1)->Payload()->status_code(), 99);
        EXPECT_TRUE(log.contains("id (" + std::to_string(id) + ") code => 99"));
        ASSERT_EQ(placings.calls.size(), 1u);
        EXPECT_EQ(placings.calls[0].nozzle, nozzle(1)->name());
        EXPECT_EQ(placings.calls[0].code, 99);
        break;
      case then::raises:
        EXPECT_TRUE(e.thrown);
        EXPECT_EQ(e.code, BE_GENERIC);
        EXPECT_NE(e.info.find("3D pincheck Timed out"), std::string::npos) << e.info;
        // Silence is no verdict: the code stays 0 and nothing is discarded, unlike a reply other
        // than the pass answer.
        EXPECT_EQ(nozzle(1)->Payload()->status_code(), 0);
        EXPECT_TRUE(placings.calls.empty());
        break;
    }
    // Lets go of a question still held from the silence row before the destructor stops the
    // checker.
    machine.checker.reset();
  }
}

TEST(brave_output_gate, TheChipIsPresentedAtAngleZeroOnlyForExactlyDevice) {
  // The two texts differ only in the case of one letter, so the second shows that the setting is
  // compared exactly.
  for (const char* as : {"device", "Device"}) {
    SCOPED_TRACE(as);
    gate_machine machine;
    machine_conf.d3_angle_as = as;
    load(nozzle(0), 0);
    // Starting from 45 degrees, neither 0 nor the 90 set by the machine, a nozzle that never
    // turned would fail in both cases.
    nozzle(0)->rotate_to(45.0);
    nozzle(0)->rotate_wait();
    output_nozzleto_slot(nozzle(0));
    const double want = std::string(as) == "device" ? 0.0 : f_sink_for_code(0)->Place_Angle();
    if (std::string(as) != "device") {
      EXPECT_NE(want, 0.0) << "the place angle must tell the two apart";
    }
    EXPECT_NEAR(nozzle(0)->angle(), want, 0.01);
  }
}

TEST(brave_output_gate, TheChipSettlesForTheStableTimeBeforeTheCheck) {
  // 1234 is an odd length that no other wait is likely to ask for, so finding it among the clock's
  // requests identifies the settle.
  for (const long ms : {1234L, 0L}) {
    SCOPED_TRACE(ms);
    gate_machine machine;
    machine_conf.gateguard_stable_time = ms;
    load(nozzle(0), 0);
    // Put in after the machine is built and the chip loaded, so the list of waits belongs to the
    // placing alone.
    test_clock clock;
    output_nozzleto_slot(nozzle(0));
    const auto asked = clock.asked();
    const bool settled = std::find(asked.begin(), asked.end(), std::chrono::milliseconds(1234)) != asked.end();
    EXPECT_EQ(settled, ms > 0);
    if (ms == 0) {
      // The search above looks only for 1234 ms. This also rules out some other long wait taking
      // the place of a settle time of 0.
      for (const auto& d : asked) EXPECT_LT(d, 1s) << "no settle of its own at 0";
    }
  }
}
