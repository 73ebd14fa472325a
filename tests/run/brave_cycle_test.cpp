// One pass of the production cycle on a built machine, the run's token held by the test: the
// order of its parts, a check that ends the pass, the media refresh, the fail-in-row limits, the
// collected errors and the checkpoint file.
#include "run/brave_cycle.h"

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "brave_fixture.h"
#include "core/paths.h"
#include "device/ka_device.h"
#include "handover_fixture.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "motion/ka_motion.h"
#include "records/parcel.h"
#include "run/brave_services.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace brave_test;

namespace {

std::string read_text(const boost::filesystem::path& file) {
  std::ifstream in(file.string());
  std::stringstream s;
  // A missing file gives an empty string: no characters are inserted and nothing throws. A search
  // in it then returns npos, so callers need no existence test.
  s << in.rdbuf();
  return s.str();
}

boost::filesystem::path perform_csv() { return path_output() / "perform.csv"; }

// Drops the second field of each entry, so names and order can be compared without knowing the
// value a pass stored there.
std::vector<std::string> labels() {
  std::vector<std::string> out;
  for (const auto& e : brave_checkpoints) out.push_back(e.label);
  return out;
}

// Books `fails` failed results on the socket, leaving it empty.
void fail_socket(const std::shared_ptr<CSocket>& socket, int fails) {
  // Each round is a full load, result and unload, which raises the socket's own fail-in-row count;
  // 4 rounds bring it to the limit of 4 set by the fixture.
  for (int i = 0; i < fails; ++i) {
    CParcel chip;
    socket->Load(chip.id());
    socket->SetResult(1);
    socket->Unload();
  }
}

// Counts in the iteration order of the slot map, not by slot name. n must be below the map's size,
// since advancing past the end is undefined, and the result is null when that slot is not a
// CSocket.
std::shared_ptr<CSocket> socket_of(const std::shared_ptr<CKaDevice>& device, size_t n) {
  auto it = device->GetSlotMap().begin();
  std::advance(it, n);
  return std::dynamic_pointer_cast<CSocket>(it->second);
}

class cycle : public ::testing::Test {
 protected:
  // The body runs after the members are built, so it also clears whatever building the machine
  // left in these globals.
  cycle() {
    brave_checkpoints.clear();
    brave_deferred_errors.clear();
    global_fail_in_row.store(0);
    options_set_automatic_device_max_fail_in_row(4);
    options_set_automatic_global_device_max_fail_in_row(4);
  }
  brave_machine machine;
  // Declared after the machine, so the token is taken once the machine stands and given back
  // before the machine is torn down.
  run_test::run_holds_token run;
};

}  // namespace

TEST_F(cycle, OnePassRunsHandOverRefreshChecksStepLimitsAndErrorsInOrder) {
  brave_checkpoint_enabled.store(true);
  brave_checkpoints = {{"left+", 1000}, {"left-", 2000}};  // the step of the previous pass
  boost::filesystem::remove(perform_csv());
  auto nozzle = ka_nozzles().at(0);
  nozzle->Use(false);  // stored now, seen after the refresh
  log_capture log;
  std::vector<std::string> trail;
  for (auto& c : brave_seams().checks)
    c.run = [&, name = c.name] {
      // Only the first check finds the trail empty, so these three entries describe the state
      // before any check has run: hand-over logged, token back with the run, stored nozzle flag
      // taken over.
      if (trail.empty()) {
        trail.push_back(run_test::handover_lines(log) == run_test::kHandoverLines ? "handed over" : "not handed over");
        trail.push_back(handover_token.count() == 0 ? "token held" : "token away");
        trail.push_back(nozzle->IsUsed() ? "not refreshed" : "refreshed");
      }
      trail.push_back(name);
    };
  brave_seams().check_device = [&](const std::shared_ptr<CKaDevice>& d) { trail.push_back("device " + d->KioTag()); };
  brave_seams().swing = [&] {
    // Seen from inside the step, the old entries are already in the file and the list already
    // starts with swing+. The pass therefore writes and empties the list, then opens the new
    // entry, and only then calls the step.
    const bool written = read_text(perform_csv()).find("left-") != std::string::npos;
    trail.push_back(std::string("step after ") + (written ? "the file, " : "no file, ") + labels().at(0));
    // Both ends are prepared inside the step, so the pass has two reasons to raise afterwards and
    // the test can tell which comes first.
    brave_deferred_errors.push_back("late");
    global_fail_in_row.store(4);
  };
  // The global limit comes after the step and before the collected errors are raised.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found fail(s) in row globally reaches 4.", [] { brave_cycle_pass(); }));

  std::vector<std::string> expected = {"handed over", "token held", "refreshed"};
  // The names come from the default table, so the expected order follows the real table when a
  // check is added or moved.
  for (const auto& c : brave_seams_defaults().checks) expected.push_back(c.name);
  for (const auto& d : io_devices()) expected.push_back("device " + d->KioTag());
  expected.push_back("step after the file, swing+");
  EXPECT_EQ(trail, expected);
  // The closing swing- is there although the pass raised, so the step's entry is closed before the
  // limits are looked at.
  EXPECT_EQ(labels(), (std::vector<std::string>{"swing+", "swing-"}));
  // The collected error is still waiting: the global limit raised before the list was read and
  // emptied.
  EXPECT_EQ(brave_deferred_errors, (std::vector<std::string>{"late"}));
  nozzle->Use(true);
}

TEST_F(cycle, ACheckThatEndsTheRunStopsTheLaterChecksAndTheStep) {
  std::vector<std::string> trail;
  for (auto& c : brave_seams().checks) c.run = [&, name = c.name] { trail.push_back(name); };
  brave_seams().checks[4].run = [&] {
    trail.push_back("raise");
    BOTEX_THROW(BE_NONERROR, botex_info_json("ended"));
  };
  brave_seams().check_device = [&](const std::shared_ptr<CKaDevice>&) { trail.push_back("device"); };
  brave_seams().swing = [&] { trail.push_back("step"); };
  EXPECT_TRUE(expect_botex(BE_NONERROR, "ended", [] { brave_cycle_pass(); }));
  EXPECT_EQ(trail, (std::vector<std::string>{"brave_check_user_stop", "brave_check_job_done", "brave_check_cleanup",
                                             "brave_check_source_exchange", "raise"}));
}

TEST_F(cycle, TheDeviceCheckEndsTheRunForABadDeviceInUse) {
  brave_seams().check_device = &brave_check_device;
  // The check parks the head before it raises.
  motion_set_machine_safe(true);
  // The second device, not the first, so the tag in the payload shows that the check went past a
  // good device and named the failing one.
  auto device = io_devices().at(1);
  device->SetDeviceStatus(0);
  Json::Value payload;
  // Caught by hand because the payload's device field is compared as well as the code and the info
  // text.
  try {
    brave_cycle_pass();
    ADD_FAILURE() << "no raise";
  } catch (const botex& e) {
    EXPECT_EQ(botex_code(e), BE_DEVICE);
    payload = botex_payload(e);
  }
  EXPECT_EQ(payload["device"].asString(), device->KioTag());
  EXPECT_EQ(payload["info"].asString(), device->GetDeviceDescription());
  device->SetDeviceStatus(2);
  motion_set_machine_safe(false);
}

TEST_F(cycle, TheRefreshTakesStoredMarksAndFlagsButLeavesARunningDeviceAlone) {
  auto device = io_devices().at(0);
  auto socket = socket_of(device, 0);
  // With status 1 the refresh passes the device by, so the stored mark stays out of IsBad however
  // often the refresh runs. With status 2 the next refresh takes it over.
  device->SetDeviceStatus(1);
  socket->MarkBad(true);
  brave_media_refresh();
  EXPECT_FALSE(socket->IsBad());
  brave_media_refresh();
  EXPECT_FALSE(socket->IsBad());
  device->SetDeviceStatus(2);
  brave_media_refresh();
  EXPECT_TRUE(socket->IsBad());
  socket->MarkBad(false);
  brave_media_refresh();

  // Stored flags reach the cached ones only at the next pass: the media themselves, cells of
  // their slot maps and a nozzle.
  auto source = io_sources().at(0);
  auto sink = io_sinks().at(0);
  auto source_cell = source->GetSlotMap().begin()->second;
  auto sink_cell = sink->GetSlotMap().rbegin()->second;
  auto nozzle = ka_nozzles().at(2);
  // Pairs the setter of the stored flag with the reader of the cached one, so media, cells and a
  // nozzle go through the same loops. The lambdas hold references to the locals above, which
  // outlive the vector.
  struct flag {
    const char* what;
    std::function<void(bool)> use;
    std::function<bool()> used;
  };
  const std::vector<flag> flags = {
      {"source", [&](bool f) { source->Use(f); }, [&] { return source->IsUsed(); }},
      {"sink", [&](bool f) { sink->Use(f); }, [&] { return sink->IsUsed(); }},
      {"source cell", [&](bool f) { source_cell->Use(f); }, [&] { return source_cell->IsUsed(); }},
      {"sink cell", [&](bool f) { sink_cell->Use(f); }, [&] { return sink_cell->IsUsed(); }},
      {"nozzle", [&](bool f) { nozzle->Use(f); }, [&] { return nozzle->IsUsed(); }},
  };
  // All flags are stored before any is read, which also shows that storing one does not refresh
  // another.
  for (const auto& f : flags) f.use(false);
  for (const auto& f : flags) EXPECT_TRUE(f.used()) << f.what << " before the pass";
  brave_cycle_pass();
  for (const auto& f : flags) EXPECT_FALSE(f.used()) << f.what << " after the pass";
  for (const auto& f : flags) f.use(true);
  brave_cycle_pass();
  for (const auto& f : flags) EXPECT_TRUE(f.used()) << f.what << " back in use";
}

TEST_F(cycle, TheFailInRowLimits) {
  struct row {
    const char* what;
    int global;
    // The first number indexes ka_devices, not io_devices, so a row can still name a device that
    // has been taken out of the run.
    std::vector<std::pair<size_t, size_t>> failing;  // (device in ka_devices order, socket)
    bool stop_option;
    bool drop_from_run;  // the device taken out of io_devices first
    std::string raised;  // "" none; "<socket>" the per-socket text of the first failing socket
    bool disabled;
  };
  const std::vector<row> rows = {
      {"global limit", 4, {{0, 0}}, false, false, "Found fail(s) in row globally reaches 4.", false},
      {"one socket, go on", 0, {{0, 1}}, false, false, "", true},
      {"two sockets in one pass", 0, {{0, 0}, {2, 3}}, false, false, "", true},
      {"one socket, stop", 0, {{1, 2}}, true, false, "<socket>", true},
      {"a device the run does not use", 0, {{3, 0}}, false, true, "", true},
  };
  std::vector<std::shared_ptr<CKaDevice>> devices;
  for (const auto& [site, d] : ka_devices()) devices.push_back(d);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A copy of the run's list, put back at the end of the row whether or not the row dropped a
    // device.
    const auto run_devices = io_devices();
    std::vector<std::shared_ptr<CSocket>> sockets;
    std::vector<std::unique_ptr<media_test::event_log<SLOT_SIG>>> states;
    for (const auto& [d, s] : r.failing) {
      sockets.push_back(socket_of(devices.at(d), s));
      fail_socket(sockets.back(), 4);
      // Opened after the fails are booked, so it holds only what the pass signals. The log is held
      // by pointer, so it stays in place when the vector grows.
      states.push_back(std::make_unique<media_test::event_log<SLOT_SIG>>(*sockets.back()));
    }
    if (r.drop_from_run) {
      auto in_run = run_devices;
      std::erase(in_run, devices.at(r.failing[0].first));
      io_devices_set(in_run);
    }
    // Stored after the fails are booked, so the row's own number counts, whatever booking did to
    // the global one. Row one gives 4, which meets the limit of 4; the others give 0 and leave
    // only the socket limit.
    global_fail_in_row.store(r.global);
    options_set_automatic_stop_at_device_max_fail_in_row(r.stop_option);
    log_capture log;
    if (r.raised.empty()) {
      EXPECT_NO_THROW(brave_cycle_pass());
    } else {
      const auto& d = devices.at(r.failing[0].first);
      // The bracket shows the socket's count and then the limit, so four booked fails against a
      // limit of 4 read [4 >= 4].
      const std::string text = r.raised == "<socket>" ? "Found fail(s) in row with socket (" + d->KioName() + "/" +
                                                            sockets[0]->GetSlotName() + ") [4 >= 4]."
                                                      : r.raised;
      EXPECT_TRUE(expect_botex(BE_GENERIC, text, [] { brave_cycle_pass(); }));
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
      const auto& d = devices.at(r.failing[i].first);
      // In the global row the socket also has 4 fails yet stays in use, so the global limit ends
      // the pass before sockets are disabled. In the stop row it is out of use although the pass
      // raised, so disabling comes before the raise.
      EXPECT_EQ(sockets[i]->Used(), !r.disabled) << sockets[i]->GetSlotName();
      bool state_7 = false;
      // Each SS_STATE event overwrites the answer, so the last one decides.
      for (const auto& e : states[i]->events())
        if (e.code == SS_STATE) state_7 = e.value == 7;
      EXPECT_EQ(state_7, r.disabled) << sockets[i]->GetSlotName();
      if (r.disabled && !r.stop_option)
        EXPECT_EQ(log.count(d->KioName() + " Disable " + sockets[i]->GetSlotName()), 1);
      sockets[i]->Use(true);  // back in use, its count at 0
    }
    io_devices_set(run_devices);
    global_fail_in_row.store(0);
    // Brings the restored use flags into the cached ones before the next row starts.
    brave_media_refresh();
  }
}

TEST_F(cycle, ErrorsCollectedDuringTheStepAreRaisedTogetherAndForgotten) {
  brave_seams().swing = [] {
    brave_deferred_errors.push_back("first");
    brave_deferred_errors.push_back("second");
  };
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found error(s) during last operation:\n\nfirst\nsecond",
                           [] { brave_cycle_pass(); }));
  // The list is emptied although the pass raised, so the same errors cannot end the next pass,
  // which the quiet step below confirms.
  EXPECT_TRUE(brave_deferred_errors.empty());
  brave_seams().swing = [] {};
  EXPECT_NO_THROW(brave_cycle_pass());
}

TEST_F(cycle, CheckpointsAreWrittenOnlyWhenEnabledAndOneStepLate) {
  boost::filesystem::remove(perform_csv());
  brave_checkpoint_enabled.store(false);
  // Two passes, because a step's entries are written by the pass after it: one pass alone would
  // leave no file even with writing enabled.
  brave_cycle_pass();
  brave_cycle_pass();
  EXPECT_FALSE(boost::filesystem::exists(perform_csv()));
  EXPECT_TRUE(brave_checkpoints.empty());

  // Entries left by a run that ended inside a step open the next run's first block.
  brave_checkpoint_enabled.store(true);
  brave_checkpoints = {{"from_input_to_device+", 1000}};
  brave_cycle_pass();
  const std::string first = read_text(perform_csv());
  EXPECT_NE(first.find("from_input_to_device+"), std::string::npos);
  // This pass's own step is still only in memory.
  EXPECT_EQ(first.find("swing+"), std::string::npos);
  brave_cycle_pass();
  const std::string second = read_text(perform_csv());
  // The old text is an unchanged prefix, so the second pass appended. The searches below start at
  // its end and look at the new block only.
  EXPECT_EQ(second.substr(0, first.size()), first);
  EXPECT_NE(second.find("swing+", first.size()), std::string::npos);
  EXPECT_NE(second.find("swing-", first.size()), std::string::npos);
}
