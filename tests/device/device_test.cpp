// The programmer device as a medium: sockets by layout, the medium operations, status and
// description, Begin / End / Reset, the vision-ready map, the position check and the small
// operations of the production run.
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "records/running.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace device_test;
using media_test::event_log;
using media_test::event_t;
using media_test::load_new_parcel;

namespace {

// GoogleTest builds a new fixture object for every test, so env is set up before the body runs and
// torn down after it. Devices held as locals in a body are therefore released while env is still
// alive.
class device : public ::testing::Test {
 protected:
  device_env env;
};

}  // namespace

TEST_F(device, SocketsFollowTheLayoutInForce) {
  struct row {
    std::string layout;
    std::vector<std::string> sockets;
  };
  // A usable layout is a letter and a count: "M4" gives M1 to M4, with the letter repeated in the
  // socket names. "X3" has a count but a letter that yields no sockets, and an empty layout gives
  // none either, without an error.
  const std::vector<row> rows = {
      {"M4", {"M1", "M2", "M3", "M4"}},
      {"S8", {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8"}},
      {"H2", {"H1", "H2"}},
      {"X3", {}},
      {"", {}},
  };
  for (const auto& r : rows) {
    auto d = make_device("A1", r.layout);
    EXPECT_EQ(socket_names(*d), r.sockets) << r.layout;
    EXPECT_EQ(d->Remnant(), 0) << r.layout;
    // The socket refers back to its device through a weak pointer, so lock() equals d only while
    // something else still owns the device.
    for (const auto& s : d->sockets()) EXPECT_EQ(s->GetKio().lock(), d) << r.layout;
  }
}

TEST_F(device, AReloadAfterALayoutChangeMakesTheNewSocketsWithTheirPositions) {
  auto d = make_device("A1", "M8");
  // Holding the old socket keeps its memory in use, so the later inequality cannot fail because a
  // new socket was allocated at the same address.
  const auto old_m1 = socket_of(*d, "M1");
  // The key joins device, layout and socket, so "A1_M2_M1" is socket M1 of layout M2 on A1. The
  // positions must be stored before conf_load, which makes the new sockets with them.
  options_io_put_text("A1_M2_M1.ord", "1.5 2.5 3.5");
  options_io_put_text("A1_M2_M2.ord", "11.0 12.0 13.0");
  options_set_machine_io_model("M2");
  d->conf_load();

  EXPECT_EQ(socket_names(*d), (std::vector<std::string>{"M1", "M2"}));
  const auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  EXPECT_NE(m1, old_m1);
  EXPECT_EQ(m1->node_name(), "A1_M2_M1");
  EXPECT_EQ(m2->node_name(), "A1_M2_M2");
  EXPECT_EQ(media_test::position_of(*m1), "1.500 2.500 3.500");
  EXPECT_EQ(media_test::position_of(*m2), "11.000 12.000 13.000");
}

TEST_F(device, MediumValuesComeFromTheSocketOptions) {
  auto d = make_device("A1", "M2");
  options_set_z_limit_socket(12.5);
  options_set_motion_pp_place_wait_at_socket(321);
  options_set_motion_pp_pick_wait_at_socket(123);
  options_set_motion_pp_place_gap_at_socket(-0.75);
  options_set_motion_pp_pick_gap_at_socket(1.25);
  options_set_io_pick_angle(90.0);
  options_set_io_place_angle(180.0);
  CKio& kio = *d;
  EXPECT_EQ(kio.z_limit(), 12.5);
  EXPECT_EQ(kio.z_place_wait(), 321.0);
  EXPECT_EQ(kio.z_pick_wait(), 123.0);
  EXPECT_EQ(kio.z_place_gap(), -0.75);
  EXPECT_EQ(kio.z_pick_gap(), 1.25);
  // The pick and place angles were set to 90 and 180 above, so these zeros show that the device
  // does not take its angles from those options.
  EXPECT_EQ(kio.Pick_Angle(), 0.0);
  EXPECT_EQ(kio.Place_Angle(), 0.0);
  EXPECT_EQ(kio.Angle(), 0.0);
  EXPECT_EQ(kio.Open(), 0);
  // BeginCellPlace is absent from this list because it works the clamp, which this device was made
  // without; it has its own test with a clamp.
  for (int rc : {kio.BeginPick(), kio.BeginCellPick(0, "M1"), kio.EndCellPick(0, "M1"), kio.AfterCellPick(0, "M1"),
                 kio.EndPick(), kio.BeginPlace(), kio.EndCellPlace(0, "M1"), kio.AfterCellPlace(0, "M1"),
                 kio.EndPlace()})
    EXPECT_EQ(rc, 0);
}

TEST_F(device, EndPickEndsThroughTheOverriddenEndPlace) {
  struct ending : CKaDevice {
    using CKaDevice::CKaDevice;
    // Returning the incremented counter lets one call prove two things: a result of 1 from EndPick
    // means that this override ran and that its return code was passed on.
    int EndPlace() override { return ++ends; }
    int ends = 0;
  };
  auto d = std::make_shared<ending>("A1", nullptr);
  EXPECT_EQ(static_cast<CKio&>(*d).EndPick(), 1);
  EXPECT_EQ(d->ends, 1);
}

TEST_F(device, BeginCellPlaceSwitchesTheClampOnAndWaits) {
  auto clamp = std::make_shared<test_clamp>(false);
  auto d = make_device("A1", "M2", clamp);
  // The clamp starts off, so one switch is expected. test_clamp changes its state inside Switch,
  // so a wait on that state can finish at once.
  EXPECT_EQ(d->BeginCellPlace(0, "M1"), 0);
  EXPECT_TRUE(clamp->on());
  EXPECT_EQ(clamp->switches(), std::vector<bool>{true});
  // Already on: asked, not switched again.
  EXPECT_EQ(d->BeginCellPlace(1, "M2"), 0);
  EXPECT_EQ(clamp->switches(), std::vector<bool>{true});
}

TEST_F(device, StatusAndDescriptionLiveInTheRunningStore) {
  auto d = make_device("A1", "M2");
  auto b = make_device("B1", "M2");
  // Nothing has been stored for these devices yet, so these are the defaults: ready, and a fixed
  // description text.
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_READY);
  EXPECT_EQ(d->GetDeviceDescription(), "nothing special.");

  std::atomic<bool> waiting{false};
  std::cv_status woke = std::cv_status::timeout;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(device_status_lock);
    waiting = true;
    // The minute is an upper bound for a failing run; a status write that notifies ends the wait
    // much earlier.
    woke = device_status_changed.wait_for(lock, std::chrono::seconds(60));
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  // The waiter holds the lock until it waits, so this write comes after the wait began.
  d->SetDeviceStatus(DEVICE_RUNNING);
  // The join must come before woke is read, since the waiter thread writes it.
  waiter.join();
  EXPECT_EQ(woke, std::cv_status::no_timeout);
  // The running status is stored as 1 under the site name plus ".status". The default of -1 would
  // reveal a missing key, and B1 keeps its own values because its keys start with another name.
  EXPECT_EQ(running_get_int("A1.status", -1), 1);
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_RUNNING);
  EXPECT_EQ(b->GetDeviceStatus(), DEVICE_READY);

  d->SetDeviceDescription("socket M2 is stuck");
  EXPECT_EQ(running_get_string("A1.description", ""), "socket M2 is stuck");
  EXPECT_EQ(d->GetDeviceDescription(), "socket M2 is stuck");
  EXPECT_EQ(b->GetDeviceDescription(), "nothing special.");
}

namespace {

// A device whose ready map the test can fill, as the empty check would.
struct ready_device : CKaDevice {
  using CKaDevice::CKaDevice;
  void set_ready(bool flag, std::map<std::string, bool> map) {
    ready_ = flag;
    ready_map_ = std::move(map);
  }
  bool ready() const { return ready_; }
};

// Repeats the steps of make_device for the derived type: the layout is set before conf_load so
// that M1 and M2 exist. Hunger 3, state 7, a false flag and a mixed map are all values that a
// reset would visibly change.
std::shared_ptr<ready_device> make_ready_device(const std::shared_ptr<CKaClamp>& clamp) {
  options_set_machine_io_model("M2");
  auto d = std::make_shared<ready_device>("A1", clamp);
  d->conf_load();
  for (const auto& s : d->sockets()) {
    s->hunger_set(3);
    s->set_state(7);
  }
  d->set_ready(false, {{"M1", true}, {"M2", false}});
  return d;
}

}  // namespace

TEST_F(device, BeginOnARunningDeviceOnlyResetsHungerAndStates) {
  auto clamp = std::make_shared<test_clamp>(false);
  auto d = make_ready_device(clamp);
  d->SetDeviceStatus(DEVICE_RUNNING);
  // Attached after the helper has set state 7, so the log holds just what Begin causes: one change
  // of the state to 0.
  event_log<SLOT_SIG> m1_events(*socket_of(*d, "M1"));
  d->Begin();
  // Hunger goes from the 3 set by the helper to 0x7fff, which is 32767, so a reset raises the
  // value rather than zeroing it.
  for (const auto& s : d->sockets()) EXPECT_EQ(s->hunger(), 0x7fff);
  EXPECT_EQ(m1_events.events(), (std::vector<event_t<SLOT_SIG>>{{SS_STATE, 0, ""}}));
  EXPECT_FALSE(d->ready());
  EXPECT_EQ(d->GetReadyMap(), (std::map<std::string, bool>{{"M1", true}, {"M2", false}}));
  EXPECT_TRUE(clamp->switches().empty());
}

TEST_F(device, BeginOnAnIdleDeviceClearsTheReadyMapAndOpensAClampInUse) {
  auto clamp = std::make_shared<test_clamp>(false);
  auto d = make_ready_device(clamp);
  d->Begin();
  // The flag turns true together with the emptied map: with no sockets listed, nothing is left
  // waiting to be reported as not ready.
  EXPECT_TRUE(d->ready());
  EXPECT_TRUE(d->GetReadyMap().empty());
  EXPECT_TRUE(clamp->on());

  // Not in use: the clamp stays as it is.
  auto unused_clamp = std::make_shared<test_clamp>(false);
  auto unused = make_ready_device(unused_clamp);
  // Both calls come before Begin, so that it finds the device out of use. The ready map is still
  // cleared; just the clamp is left alone.
  unused->Use(false);
  unused->Sync_Used();
  unused->Begin();
  EXPECT_TRUE(unused->GetReadyMap().empty());
  EXPECT_TRUE(unused_clamp->switches().empty());
}

TEST_F(device, EndClosesTheClampOnlyWhenEconomic) {
  auto clamp = std::make_shared<test_clamp>(true);
  auto d = make_ready_device(clamp);
  // The first End runs with the option off and leaves the clamp on. The second differs only in the
  // option, so the closing can be put down to it.
  options_set_automatic_economic(false);
  d->End();
  for (const auto& s : d->sockets()) EXPECT_EQ(s->hunger(), 0x7fff);
  EXPECT_TRUE(d->ready());
  EXPECT_TRUE(d->GetReadyMap().empty());
  EXPECT_TRUE(clamp->on());

  options_set_automatic_economic(true);
  d->End();
  EXPECT_FALSE(clamp->on());

  // A running device keeps its clamp and its ready map.
  clamp->Switch(true);
  d->set_ready(false, {{"M1", true}});
  d->SetDeviceStatus(DEVICE_RUNNING);
  d->End();
  EXPECT_TRUE(clamp->on());
  EXPECT_FALSE(d->ready());
  EXPECT_EQ(d->GetReadyMap().size(), 1u);
}

TEST_F(device, ResetEmptiesEverySocketAndZeroesItsCounts) {
  auto d = make_device("A1", "M2");
  d->SetDeviceStatus(DEVICE_BAD);
  auto m1 = socket_of(*d, "M1"), m2 = socket_of(*d, "M2");
  load_new_parcel(*m1);
  m1->SetResult(0);
  load_new_parcel(*m2);
  m2->SetResult(5);
  EXPECT_EQ(d->Remnant(), 2);
  // Attached after the loading, so the log starts with the signals of Reset.
  event_log<KIO_SIG> events(*d);

  d->Reset();
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_READY);
  EXPECT_EQ(d->Remnant(), 0);
  for (const auto& s : d->sockets()) {
    EXPECT_FALSE(s->Payload()) << s->GetSlotName();
    EXPECT_EQ(s->pass_count(), 0);
    EXPECT_EQ(s->fail_count(), 0);
    EXPECT_EQ(s->fail_in_row(), 0);
  }
  // Just the last code is compared, so other signals may come earlier, but KS_RESET has to close
  // the sequence.
  EXPECT_EQ(events.codes().back(), KS_RESET);
}

TEST_F(device, VisionReadyEntriesAreHandedOutOnce) {
  auto d = make_device("A1", "M2");
  d->set_vision_readystatus("M1", "ok");
  d->set_vision_readystatus("M2", "bad");
  d->set_vision_readystatus("M1", "late");
  // A second write for the same socket replaces the first, so M1 reads "late" and not "ok".
  // Reading also empties the map, which is why the next call returns nothing.
  EXPECT_EQ(d->get_vision_readystatus(), (std::map<std::string, std::string>{{"M1", "late"}, {"M2", "bad"}}));
  EXPECT_TRUE(d->get_vision_readystatus().empty());
}

TEST_F(device, ValidateOrdsChecksTheS1S2S3Positions) {
  // S4 reads nothing: even positions that would fail pass.
  auto s4 = make_device("A1", "S4");
  EXPECT_FALSE(s4->validate_ords());

  struct row {
    double s2x, s2y, s3x;
    std::string info;  // empty: no error
  };
  // S1 stands at (10, 20). The first row puts S2.x 0.5 away, the second S2.y 0.5 away and the
  // third S3.x 0.2 away, and each raises an error. In the last row the distances are 20, 20 and
  // 30, and validation passes.
  const std::vector<row> rows = {
      {10.5, 40.0, 40.0, "S1.x </> S2.x / Please do positioning with S1 / S2 @:A1"},
      {30.0, 20.5, 40.0, "S1.y </> S2.y / Please redo positioning with S1 / S2 @:A1"},
      {30.0, 40.0, 10.2, "S1.x </> S2.x / Please redo positioning with S1 / S2 @:A1"},
      {30.0, 40.0, 40.0, ""},
  };
  for (const auto& r : rows) {
    // A new device for each row keeps the positions of one row from reaching the next, and S8 is
    // used because it contains S1 to S3.
    auto d = make_device("A1", "S8");
    socket_of(*d, "S1")->set_org(10.0, 20.0, 0.0);
    socket_of(*d, "S2")->set_org(r.s2x, r.s2y, 0.0);
    socket_of(*d, "S3")->set_org(r.s3x, 60.0, 0.0);
    if (r.info.empty()) {
      EXPECT_FALSE(d->validate_ords());
    } else {
      EXPECT_TRUE(expect_botex(BE_GENERIC, r.info, [&] { d->validate_ords(); }));
    }
  }

  // Without S1 .. S3 there is nothing to check, and no socket is made.
  auto m8 = make_device("A1", "M8");
  EXPECT_FALSE(m8->validate_ords());
  EXPECT_EQ(socket_names(*m8), (std::vector<std::string>{"M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8"}));
}

TEST_F(device, RunOperationsHungerFlagsAndBadSockets) {
  auto d = make_device("A1", "M2");
  for (const auto& s : d->sockets()) s->hunger_set(1);
  d->ResetHunger();
  for (const auto& s : d->sockets()) EXPECT_EQ(s->hunger(), 0x7fff);

  event_log<KIO_SIG> events(*d);
  d->sig_flag_update(true);
  d->sig_flag_update(false);
  // The flag travels as the number in the signal: true arrives as 1 and false as 0, in the order
  // of the calls.
  EXPECT_EQ(events.events(), (std::vector<event_t<KIO_SIG>>{{KS_PLACING, 1, ""}, {KS_PLACING, 0, ""}}));

  EXPECT_TRUE(f_device_no_bad_socket(d));
  socket_of(*d, "M2")->MarkBad(true);
  EXPECT_TRUE(f_device_no_bad_socket(d));  // the mark waits for its sync
  socket_of(*d, "M2")->Sync_Bad();
  // One bad socket is enough to turn the answer to false, although M1 is still good.
  EXPECT_FALSE(f_device_no_bad_socket(d));

  EXPECT_EQ(d->Term(), 0);
  EXPECT_TRUE(d->GetReadyMap().empty());
}

TEST_F(device, OperationsAreTracedUnderTheSiteName) {
  // The capture must exist before the device is made, because conf_load runs inside make_device
  // and its trace is checked below.
  log_capture log;
  auto d = make_device("B2", "M2");
  d->OpenTop();
  // The returned map is dropped on purpose; the call is made for its trace line.
  d->get_vision_readystatus();
  EXPECT_TRUE(log.contains("B2:CKaDevice::conf_load"));
  EXPECT_TRUE(log.contains("B2:CKaDevice::OpenTop"));
  EXPECT_TRUE(log.contains("B2:CKaDevice::get_vision_readystatus"));
}
