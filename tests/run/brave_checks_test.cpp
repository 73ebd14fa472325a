// The checks that open every pass of the run, run in the cycle's order with the device check
// after them: which state ends the run, with what code and text, whether the head was parked
// first, and that a check that lets the run go on has touched nothing.
#include "run/brave_checks.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/ka_device.h"
#include "engine/exchange_fixture.h"
#include "head/ka_head.h"
#include "media/kio_automatic_tray.h"
#include "motion/ka_clamp.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/session.h"
#include "run/brave_seams.h"
#include "run/input_fixture.h"
#include "support/expect.h"
#include "support/wait.h"

using namespace input_test;

namespace {

using exchange_test::kAway;
using exchange_test::kZero;

// The sixteen checks and the device checks, as one pass of the cycle runs them.
void run_checks() {
  // Takes the default table, the same checks in the same order as the cycle. A check ends the run
  // by throwing, so nothing after it is asked; when two states hold at once, the earlier check
  // decides the code and text.
  const brave_seams_t table = brave_seams_defaults();
  for (const auto& c : table.checks) c.run();
  for (const auto& d : io_devices()) table.check_device(d);
}

// What a stopped run must report and where it must leave the head. An empty device means the
// payload names none.
struct end_t {
  BOT_ERROR code;
  std::string info;
  bool parked = true;       // the head at its zero position when the run ended
  std::string device = "";  // the payload's "device", when it has one
};

// Which devices' tops a row leaves closed; every top is open before the row.
using tops_t = std::function<bool(const std::string& site)>;
// These predicates answer true for a site whose top must be closed after the row.
bool none(const std::string&) { return false; }
bool every(const std::string&) { return true; }
// For rows where A1 is still running: the idle devices' tops are closed and A1's stays open.
bool all_but_a1(const std::string& site) { return site != "A1"; }

// One state and its expected outcome. The rows use designated initialisers, which must follow the
// declaration order, so a new field needs a default and its place in each row that sets it.
struct check_row {
  const char* what;
  std::function<void()> arrange;
  std::optional<end_t> end;  // none: the run goes on
  tops_t closed = none;
  std::function<void()> after = [] {};
  // The whole pass by default. A row names a single check when an earlier step of the pass would
  // change the state it arranges.
  std::function<void()> run = run_checks;
  std::string mode = "Tray-to-Tray";
  bool auto_tray = false;
  bool ancillary = false;
};

// Paired with many of the stop states, because most of those stops wait until no chip is inside a
// device.
void chip_inside() { load(socket("A1", "M1")); }
void job_done() { open_job(1, 1); }
// Makes a project current and counts its passes in memory; project_of(2, 2) is one that has just
// reached its quantity.
void project_of(int qty, int passes) {
  Json::Value p = parse_json(R"({"name": "PD", "info": {}})");
  p["qty"] = qty;
  project_new(p);
  for (int i = 0; i < passes; ++i) project_pass_incr();
}
void session_of(int qty, int passes) {
  Json::Value s = parse_json(R"({"name": "SD", "info": {}})");
  s["qty"] = qty;
  session_new(s);
  for (int i = 0; i < passes; ++i) session_pass_incr();
}
// Goes through every socket of every device, since the check reacts to sockets in use and not to a
// switch on the device itself.
void every_socket_out_of_use() {
  for (const auto& [site, d] : ka_devices())
    for (const auto& [name, s] : d->GetSlotMap()) use(s, false);
}
void every_source_out_of_use() {
  for (const auto& s : io_sources()) use(s, false);
}
void every_nozzle_out_of_use() {
  for (const auto& n : ka_nozzles()) {
    n->Use(false);
    n->Sync_Used();
  }
}

// The device application's answer to how many serial numbers are still valid.
void valid_serials(uint16_t port, int valid) {
  // The loop switches this check off for each row, so the helper switches it on. A row that wants
  // it off has to do so after calling this.
  machine_conf.automatic_use_valid_sn_check = true;
  Json::Value settings(Json::objectValue);
  settings["valid"]["valid"] = valid;
  peersim::device_configure(port, settings);
}

// Sets each source's count equal to its capacity, so a counting tape has nothing left to give.
void exhausted_tape() {
  for (const auto& s : io_sources()) {
    s->use_iocap_set(true);
    s->count_set(s->iocap_get());
  }
}
void ancillary_left(int left) {
  options_set_use_ancillary_tray(false);
  // The remnant plus the next pick position is the tray's end; the position is moved to that end
  // minus the places to leave. With 40 remaining and the position at 10, the end is 50: leaving 0
  // sets 50, and leaving -1 sets 51, one past the end.
  const auto tray = bnw_ancillary_tray();
  // A failed ASSERT returns from this helper only; the row that called it still runs on.
  ASSERT_TRUE(tray);
  tray->pick_next_set(static_cast<int>(tray->Remnant() + tray->pick_next_get()) - left);
}

}  // namespace

TEST(run_checks, EachStateEndsTheRunWithItsCodeAndTextOrLetsItGoOn) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("dev", "device");
  const std::vector<check_row> rows = {
      {.what = "nothing to stop for", .arrange = [] {}, .end = std::nullopt},
      {.what = "pause, one device running",
       .arrange =
           [] {
             // A pause ends the run even though A1 is running.
             device("A1")->SetDeviceStatus(1);
             bnw::bnw_semaphore = BNW_PAUSE;
           },
       .end = end_t{BE_NONERROR, "User requested a stop"},
       .closed = all_but_a1},
      {.what = "pause with the job done",
       .arrange =
           [] {
             // Both the pause and the finished job could end this run. The expected text is the
             // pause's, which fixes that it is asked first.
             job_done();
             bnw::bnw_semaphore = BNW_PAUSE;
           },
       .end = end_t{BE_NONERROR, "User requested a stop"},
       .closed = every},
      {.what = "job done, chip inside",
       .arrange =
           [] {
             // A finished job does not end the run while a chip is still in a socket.
             job_done();
             chip_inside();
           },
       .end = std::nullopt},
      {.what = "job done", .arrange = job_done, .end = end_t{BE_NONERROR, "Job done."}},
      {.what = "job done, job check off",
       .arrange =
           [] {
             job_done();
             machine_conf.automatic_use_job_check = false;
           },
       .end = std::nullopt},
      {.what = "clean-up, chip inside",
       .arrange =
           [] {
             // The same holds for a clean-up: the run goes on until the devices are empty.
             chip_inside();
             bnw::bnw_semaphore = BNW_STOP;
           },
       .end = std::nullopt},
      {.what = "clean-up",
       .arrange =
           [] { bnw::bnw_semaphore = BNW_STOP; },
       .end = end_t{BE_NONERROR, "User requested a cleanup, and no ic inside devices."},
       .closed = every},
      {.what = "clean-up, a device still running",
       .arrange =
           [] {
             // A1 is named in the text alone. The code stays BE_NONERROR and the payload carries
             // no device, unlike the stops that report BE_DEVICE.
             device("A1")->SetDeviceStatus(1);
             bnw::bnw_semaphore = BNW_STOP;
           },
       .end = end_t{BE_NONERROR, "User requested a cleanup, bad device: A1."},
       .closed = all_but_a1},
      // The running device ends the clean-up before any empty-socket check is asked.
      {.what = "clean-up, a device still running and another not getting ready",
       .arrange =
           [port] {
             // A1 runs and B1's SKT2 is not ready. If the sockets were asked first, the stop would
             // be B1's, reported like the one in the next row.
             device("A1")->SetDeviceStatus(1);
             options_set_automatic_device(true);
             Json::Value settings(Json::objectValue);
             settings["sites"]["B1"]["ready"]["SKT2"] = false;
             peersim::device_configure(port, settings);
             bnw::bnw_semaphore = BNW_STOP;
           },
       .end = end_t{BE_NONERROR, "User requested a cleanup, bad device: A1."},
       .closed = all_but_a1},
      {.what = "clean-up, a device not getting ready",
       .arrange =
           [port] {
             // The loop leaves this option off, and in the plain clean-up row no socket result
             // appears. With it on, the unready SKT2 shows up as M2 failing while the other seven
             // pass, and the payload names A1.
             options_set_automatic_device(true);
             Json::Value settings(Json::objectValue);
             settings["sites"]["A1"]["ready"]["SKT2"] = false;
             peersim::device_configure(port, settings);
             bnw::bnw_semaphore = BNW_STOP;
           },
       .end = end_t{BE_DEVICE,
                    "We failed to do empty socket check: M1:[pass]; M2:[fail]; M3:[pass]; M4:[pass]; M5:[pass]; "
                    "M6:[pass]; M7:[pass]; M8:[pass]; ",
                    true, "A1"},
       // Its tops stay as the idle devices' first closing left them.
       .closed = every,
       .after =
           [] {
             // Waits for each device to finish, so that work started by this row does not run on
             // into the next row's state.
             for (const auto& d : io_devices()) EXPECT_TRUE(eventually([&] { return d->Timed_Join(); }));
           }},
      {.what = "clean cut, manual tray",
       .arrange =
           [] {
             // With a manual tray the clean cut has to ask the operator for a new one, so the run
             // ends with BE_GENERIC instead of the clean-up text.
             options_set_automatic_clean_cut(true);
             bnw::bnw_semaphore = BNW_STOP;
           },
       .end = end_t{BE_GENERIC, "Please replace the Tray with a new one."},
       .closed = every,
       .after =
           [] {
             // The event table is emptied before each row, so this counts only what this run
             // logged.
             EXPECT_EQ(brave_test::event_rows("tray exchange"), 1u);
             EXPECT_FALSE(ka_tray()->Wait_Reset()) << "the clean cut sets no reset request";
           }},
      {.what = "clean cut, automatic tray",
       .arrange =
           [] {
             options_set_automatic_clean_cut(true);
             bnw::bnw_semaphore = BNW_STOP;
           },
       .end = end_t{BE_NONERROR, "User requested a cleanup, and no ic inside devices."},
       .closed = every,
       .after =
           [] {
             // The automatic tray is exchanged without the operator: two event rows instead of
             // one, and the run then ends as an ordinary clean-up.
             EXPECT_EQ(brave_test::event_rows("tray exchange"), 2u);
             EXPECT_FALSE(ka_tray()->Wait_Reset());
           },
       .auto_tray = true},
      {.what = "every device's sockets out of use",
       .arrange = every_socket_out_of_use,
       .end = end_t{BE_GENERIC, "All devices disabled."}},
      {.what = "project done",
       .arrange =
           [] {
             // Switched off by the loop for each row, so a row about projects has to switch it on
             // itself.
             machine_conf.automatic_use_project_check = true;
             project_of(2, 2);
           },
       .end = end_t{BE_NONERROR, "Project done."}},
      {.what = "project done, chip inside",
       .arrange =
           [] {
             machine_conf.automatic_use_project_check = true;
             project_of(2, 2);
             chip_inside();
           },
       .end = std::nullopt},
      {.what = "session done",
       .arrange =
           [] {
             machine_conf.automatic_use_session_check = true;
             session_of(1, 1);
           },
       .end = end_t{BE_NONERROR, "Session done."}},
      {.what = "no valid serial number left",
       .arrange = [port] { valid_serials(port, 0); },
       .end = end_t{BE_NONERROR, "No enough valid S/N."}},
      // One left, but the chip inside takes it: still no stop while it is inside.
      {.what = "no valid serial number left, chip inside",
       .arrange =
           [port] {
             valid_serials(port, 1);
             chip_inside();
           },
       .end = std::nullopt},
      {.what = "no valid serial number left, check off",
       .arrange =
           [port] {
             // This order matters: valid_serials switches the check on, so switching it off first
             // would be undone.
             valid_serials(port, 0);
             machine_conf.automatic_use_valid_sn_check = false;
           },
       .end = std::nullopt},
      {.what = "every input out of use",
       .arrange = every_source_out_of_use,
       .end = end_t{BE_NONERROR, "All inputs are disabled."}},
      {.what = "every input out of use, chip inside",
       .arrange =
           [] {
             every_source_out_of_use();
             chip_inside();
           },
       .end = std::nullopt},
      // A counting tape that has run out is exchanged before this check is reached, so the
      // check is asked alone.
      {.what = "no input pickable",
       .arrange = exhausted_tape,
       .end = end_t{BE_NONERROR, "No input(s) is pickable."},
       .run = brave_check_input_pickable,
       .mode = "TapeIn-to-TapeOut"},
      {.what = "no input pickable, chip inside",
       .arrange =
           [] {
             exhausted_tape();
             chip_inside();
           },
       .end = std::nullopt,
       .run = brave_check_input_pickable,
       .mode = "TapeIn-to-TapeOut"},
      {.what = "no input pickable, a manual tray first",
       .arrange = every_source_out_of_use,
       .end = std::nullopt,
       .run = brave_check_input_pickable},
      {.what = "no nozzle in use", .arrange = every_nozzle_out_of_use, .end = end_t{BE_NONERROR, "All nozzle(s) are disabled."}},
      {.what = "no nozzle in use, chip inside",
       .arrange =
           [] {
             // Unlike the job, project and input stops, this one is not held back by a chip
             // inside.
             every_nozzle_out_of_use();
             chip_inside();
           },
       .end = end_t{BE_NONERROR, "All nozzle(s) are disabled."}},
      {.what = "ancillary tray empty",
       .arrange = [] { ancillary_left(0); },
       .end = end_t{BE_NONERROR, "Ancillary Tray is empty."},
       .ancillary = true},
      {.what = "ancillary tray below empty",
       .arrange = [] { ancillary_left(-1); },
       .end = std::nullopt,
       .ancillary = true},
      {.what = "a bad device in use",
       .arrange = [] { device("A1")->SetDeviceStatus(0); },
       .end = end_t{BE_DEVICE, "nothing special.", true, "A1"}},
      {.what = "a bad device out of use",
       .arrange =
           [] {
             // The same bad status as in the row before, but the device check passes over a device
             // that is out of use.
             device("A1")->SetDeviceStatus(0);
             use(std::static_pointer_cast<CKio>(device("A1")), false);
           },
       .end = std::nullopt},
  };
  machine_per_media machine;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    machine.ensure(r.mode, r.ancillary, r.auto_tray);
    fresh_state();
    // An unfinished job of 100, so that the job check, which is on by default here, stays quiet in
    // rows about something else.
    open_job(100);
    machine_conf.zero_position = kZero;
    machine_conf.automatic_use_job_check = true;
    machine_conf.automatic_use_project_check = false;
    machine_conf.automatic_use_session_check = false;
    machine_conf.automatic_use_valid_sn_check = false;
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    // The simulated device keeps its settings between rows; without the reset an unready socket or
    // a serial count from an earlier row would still apply.
    peersim::device_configure(port, parse_json(R"({"reset": true})"));
    // The sites' clamps switch without their PLC and settle at once.
    machine_conf.fp0r_mounted = "none";
    options_set_clamp_on_wait(0);
    options_set_clamp_off_wait(0);
    // Opens every top. State() is true for an open one, which is what the comparison after the run
    // relies on.
    for (const auto& [site, clamp] : ka_clamps()) clamp->Switch(true);
    options_set_automatic_clean_cut(false);
    options_set_automatic_device(false);
    options_set_automatic_vision_empty_check(false);
    for (const auto& [site, d] : ka_devices()) {
      // Status 2 is the one no check objects to; the rows use 1 for a running device and 0 for a
      // bad one.
      d->SetDeviceStatus(2);
      // This text comes back as the error of the "bad device in use" row, so the two must stay the
      // same.
      d->SetDeviceDescription("nothing special.");
    }
    bnw::bnw_semaphore = 0;
    sqlite_rows(db_s_handle(), "delete from event;");
    const auto zero = exchange_test::exchange_machine::camera_at(kZero);
    // The head has to be at kAway when the run starts, so this call comes last. Otherwise a parked
    // head could not be told from one that never moved.
    const auto away = exchange_test::exchange_machine::camera_at(kAway);

    // Runs after all the defaults above, so that what a row sets is not overwritten.
    r.arrange();
    const raised e = catch_botex(r.run);

    const auto head = ka_head();
    const std::pair<double, double> at{head->get_x(), head->get_y()};
    if (!r.end) {
      EXPECT_FALSE(e.thrown) << e.info;
      EXPECT_EQ(at, away) << "a check that goes on moves nothing";
    } else {
      EXPECT_TRUE(e.thrown);
      EXPECT_EQ(e.code, r.end->code);
      EXPECT_EQ(e.info, r.end->info);
      // Rows without a device expect an empty string, which is also the default when the payload
      // has no such entry, so a device reported unexpectedly fails here too.
      EXPECT_EQ(e.payload.get("device", "").asString(), r.end->device);
      EXPECT_EQ(at, r.end->parked ? zero : away);
    }
    // Checked for runs that go on as well: their rows leave closed at none, so every top must
    // still be open.
    for (const auto& [site, clamp] : ka_clamps()) EXPECT_EQ(clamp->State(), !r.closed(site)) << site << "'s top";
    r.after();
    // The semaphore is global; clearing it here keeps the last row's request from reaching tests
    // that run later.
    bnw::bnw_semaphore = 0;
  }
}
