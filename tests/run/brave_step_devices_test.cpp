// The run decision for one idle device against the device application of the peers' stand-in,
// and the engine's wait while every device is busy, with the threads that end it.
#include "run/brave_step_devices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handover_fixture.h"
#include "input_fixture.h"
#include "media/media_fixture.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "run/bnw_automatic.h"
#include "core/sleep.h"
#include "engine/bnw_engine.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace input_test;
using namespace run_test;

namespace {

// The device application on 127.0.0.1 for the life of the object.
class device_app {
 public:
  device_app() : port_(peers_.add_peer("dev", "device")) {
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port_);
    options_set_automatic_device_maximum_wait(300);
    options_set_auto_fetch_usage_info(false);
  }
  // The run requests of the site, as "run/0?mask=5&embed=0".
  std::vector<std::string> runs(const std::string& site) const {
    std::vector<std::string> out;
    const std::string key = "/" + site + "/run/";
    for (const auto& e : peers_.log()) {
      const auto at = e.target.find(key);
      if (at != std::string::npos) out.push_back(e.target.substr(at + key.size()));
    }
    return out;
  }
  void clear() { peers_.clear_log(); }

 private:
  peersim::server peers_;
  uint16_t port_;
};

// The decision lines of a device: the debug records that begin with its tag after the source
// place.
std::vector<std::string> lines_of(const log_capture& log, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& m : log.messages()) {
    const auto dash = m.find(" - ");
    const std::string text = dash == std::string::npos ? m : m.substr(dash + 3);
    if (text.rfind(tag + " ", 0) == 0) out.push_back(text.substr(tag.size() + 1));
  }
  return out;
}

// A fresh machine state for each row: every device idle and empty, the tray with chips to pick
// and places to fill, the nozzles empty and in use, the run word 0, only the job check on.
void fresh_row() {
  fresh_state();
  tray_counts(ka_tray(), 50, 50);
  bnw::bnw_semaphore = 0;
  machine_conf.automatic_use_job_check = true;
  machine_conf.automatic_use_project_check = false;
  machine_conf.automatic_use_session_check = false;
  machine_conf.automatic_use_valid_sn_check = false;
  open_job(100);
}

// Fresh chips (no result yet) in the named sockets of A1.
void fresh_chips(const std::vector<std::string>& names) {
  for (const auto& n : names) load(socket("A1", n));
}

// A medium of three places, all taken, that counts its capacity or not.
std::shared_ptr<media_test::test_kio> full_place(const std::string& tag, bool counts) {
  auto place = media_test::test_kio::make(tag, tag);
  place->cells = 3;
  place->conf_load();
  place->iocap_set(3);
  place->count_set(3);
  place->use_iocap_set(counts);
  return place;
}

// Lets a device run the row started end, so the next row finds it idle again.
void settle(const std::shared_ptr<CKaDevice>& d) {
  ASSERT_TRUE(eventually([&] { return d->GetDeviceStatus() != DEVICE_RUNNING; }));
  ASSERT_TRUE(d->Timed_Join());
}

// hold: the decision ends without a run; executes: it logs "executing device." but finds
// nothing to run.
enum class outcome { run, hold, executes, nothing, device_error, logic_error };

struct decision_row {
  const char* what;
  std::function<void()> set;
  outcome expected;
  // The first decision line after the tag; empty: no line at all.
  std::string label;
  // For a run: the socket mask asked for.
  int mask = 0;
};

}  // namespace

TEST(f_run_if_available, EachRowOfTheDecisionRunsHoldsOrLeavesTheDeviceWithItsLabel) {
  input_machine machine;
  device_app app;
  const auto a1 = device("A1");
  const std::vector<decision_row> rows = {
      {"running",
       [] {
         fresh_chips({"M1"});
         device("A1")->SetDeviceStatus(DEVICE_RUNNING);
       },
       outcome::nothing, ""},
      {"bad", [] { device("A1")->SetDeviceStatus(DEVICE_BAD); }, outcome::device_error, ""},
      {"unknown status", [] { device("A1")->SetDeviceStatus(7); }, outcome::device_error, ""},
      {"a finished chip inside, sources left",
       [] {
         fresh_chips({"M2"});
         load(socket("A1", "M1"), 0);
       },
       outcome::nothing, ""},
      {"pause with empty nozzles",
       [] {
         fresh_chips({"M1", "M3"});
         bnw::bnw_semaphore = BNW_PAUSE;
       },
       outcome::run, "BNW_PAUSE == bnw::bnw_semaphore: ", 5},
      {"every socket served: the others out of use",
       [] {
         fresh_chips({"M2"});
         only_sockets("A1", {"M2"});
       },
       outcome::run, "device_served_p: ", 2},
      {"a free socket and a chip on a nozzle, even with a full counting sink",
       [] {
         fresh_chips({"M1"});
         carry(0, socket("B1", "M1"));
         io_sinks_set(engine_test::appended(io_sinks(), full_place("Out2", true)));
       },
       outcome::hold, "bnw::f_count_valid_sockets(device) > 0 && f_count_active_nozzles() > 0: "},
      {"a full sink that counts its capacity",
       [] {
         fresh_chips({"M1"});
         io_sinks_set(engine_test::appended(io_sinks(), full_place("Out2", true)));
       },
       outcome::run, "any sinks full.", 1},
      {"a full sink that does not count its capacity is no reason",
       [] {
         fresh_chips({"M1"});
         io_sinks_set(engine_test::appended(io_sinks(), full_place("Out2", false)));
       },
       outcome::nothing, "does not run."},
      {"a full output tray: the chips inside fill it",
       [] {
         fresh_chips({"M1"});
         tray_counts(ka_tray(), 50, 0);
       },
       outcome::run, "device_ready_p(device) && sink_will_full(): ", 1},
      {"the job covered by the chips inside",
       [] {
         open_job(2);
         fresh_chips({"M1", "M2"});
       },
       outcome::run, "device_ready_p(device) && f_job_will_full(): ", 3},
      {"the job covered, but its switch off",
       [] {
         machine_conf.automatic_use_job_check = false;
         open_job(2);
         fresh_chips({"M1", "M2"});
       },
       outcome::nothing, "does not run."},
      {"a full NG tray",
       [] {
         fresh_chips({"M1"});
         tray_counts(std::dynamic_pointer_cast<CManualTray>(io_ng_sinks().at(0)), 0, 0);
       },
       outcome::run, "any ng is full.", 1},
      {"a full NG place that counts its capacity",
       [] {
         fresh_chips({"M1"});
         io_ng_sinks_set(engine_test::appended(io_ng_sinks(), full_place("NG2", true)));
       },
       outcome::run, "any ng is full.", 1},
      {"a full NG place that does not count its capacity",
       [] {
         fresh_chips({"M1"});
         io_ng_sinks_set(engine_test::appended(io_ng_sinks(), full_place("NG2", false)));
       },
       outcome::run, "any ng is full.", 1},
      {"no nozzle in use",
       [] {
         fresh_chips({"M1"});
         for (const auto& n : ka_nozzles()) use(std::static_pointer_cast<CSlot>(n), false);
       },
       outcome::run, "f_count_used_nozzles() <= 0: ", 1},
      {"no reason", [] { fresh_chips({"M1", "M3"}); }, outcome::nothing, "does not run."},
      {"an empty idle device with every source empty",
       [] { tray_counts(ka_tray(), 0, 50); },
       outcome::executes, "device_ready_p(device) && f_source_empty_all(): "},
      {"the main tray gone after the lists were built",
       [] {
         fresh_chips({"M1"});
         ka_tray_set(nullptr);
       },
       outcome::logic_error, ""},
  };
  const auto tray = ka_tray();
  const auto sinks = io_sinks();
  const auto ng_places = io_ng_sinks();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fresh_row();
    row.set();
    app.clear();
    const int status_before = a1->GetDeviceStatus();
    log_capture log;
    const raised error = catch_botex([&] { f_run_if_available(a1); });
    ka_tray_set(tray);
    io_sinks_set(sinks);
    io_ng_sinks_set(ng_places);
    const auto lines = lines_of(log, "A1");
    if (row.expected == outcome::device_error || row.expected == outcome::logic_error) {
      EXPECT_TRUE(error.thrown);
      if (row.expected == outcome::device_error) {
        EXPECT_EQ(error.code, BE_DEVICE);
        EXPECT_EQ(json_compact(error.payload), R"({"device":"A1","info":"nothing special."})");
      } else {
        EXPECT_EQ(error.code, BE_GENERIC);
        EXPECT_EQ(error.info, "This is a logic error: tray == 0;");
      }
    } else if (row.expected == outcome::run) {
      EXPECT_FALSE(error.thrown) << error.info;
      // The device's worker logs under its tag too once it has started: only the decision's
      // own two lines are compared.
      const std::vector<std::string> decision(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 2));
      EXPECT_EQ(decision, (std::vector<std::string>{row.label, "executing device."}));
      ASSERT_TRUE(eventually([&] { return !app.runs("A1").empty(); }));
      EXPECT_EQ(app.runs("A1").at(0), "0?mask=" + std::to_string(row.mask) + "&embed=0");
      settle(a1);
    } else {
      EXPECT_FALSE(error.thrown) << error.info;
      std::vector<std::string> expected;
      if (!row.label.empty()) expected.push_back(row.label);
      if (row.expected == outcome::executes) expected.push_back("executing device.");
      EXPECT_EQ(lines, expected);
      // A run would have marked the device running before the call returned.
      EXPECT_EQ(a1->GetDeviceStatus(), status_before);
      EXPECT_TRUE(app.runs("A1").empty());
    }
    a1->SetDeviceStatus(DEVICE_READY);
  }
}

TEST(f_run_if_available, ARunAsksForTheLoadedSocketsAndStampsItsStart) {
  input_machine machine;
  device_app app;
  fresh_row();
  fresh_chips({"M1", "M3"});
  bnw::bnw_semaphore = BNW_PAUSE;
  brave_device_run_start.clear();
  const auto a1 = device("A1");
  const auto before = std::chrono::steady_clock::now();
  f_run_if_available(a1);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(brave_device_run_start.count("A1"), 1u);
  EXPECT_EQ(brave_device_run_start["A1"].flag, 0);
  EXPECT_GE(brave_device_run_start["A1"].start, before);
  EXPECT_LE(brave_device_run_start["A1"].start, after);
  EXPECT_EQ(brave_device_run_start.size(), 1u);
  ASSERT_TRUE(eventually([&] { return !app.runs("A1").empty(); }));
  EXPECT_EQ(app.runs("A1"), (std::vector<std::string>{"0?mask=5&embed=0"}));
  settle(a1);
}

// ---- The wait while every device is busy ------------------------------------------------------

namespace {

// Every device of the engine's list running: none can take or give a chip.
void all_devices_running() {
  for (const auto& d : io_devices()) d->SetDeviceStatus(DEVICE_RUNNING);
}

// The engine's wait on a thread of its own.
std::future<void> engine_waits() { return std::async(std::launch::async, [] { wait_if_all_devices_busy(); }); }

bool still_waiting(const std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

// The lines of the wait: its own and the hand-over's, in order.
std::vector<std::string> wait_lines(const log_capture& log) {
  std::vector<std::string> out;
  for (const auto& m : log.messages()) {
    if (m.ends_with(" - wait_if_all_devices_busy")) out.push_back("wait_if_all_devices_busy");
    for (const auto& line : kHandoverLines)
      if (m.ends_with(line)) out.push_back(line);
  }
  return out;
}

std::vector<std::string> full_wait_lines() {
  std::vector<std::string> out{"wait_if_all_devices_busy"};
  out.insert(out.end(), kHandoverLines.begin(), kHandoverLines.end());
  return out;
}

}  // namespace

TEST(wait_if_all_devices_busy, WhileEveryDeviceRunsTheEngineParksUntilAStatusWriteAndTheRunWordAloneDoesNotEndIt) {
  input_machine machine;
  all_devices_running();
  run_holds_token run;
  log_capture log;
  auto engine = engine_waits();
  ASSERT_TRUE(eventually([] { return BusyState.load(); }));
  // Device-side work may use the head meanwhile.
  std::thread([] {
    handover_token.wait();
    handover_token.post();
  }).join();
  // The run word stored alone wakes nobody (its requests do, below): the engine stays parked.
  bnw::bnw_semaphore = BNW_PAUSE;
  EXPECT_TRUE(still_waiting(engine));
  EXPECT_TRUE(BusyState.load());
  // The status lock is free while the engine waits, so this write is made once it waits.
  std::thread([] { io_devices().back()->SetDeviceStatus(DEVICE_RUNNING); }).join();
  ASSERT_TRUE(ready_within(engine));
  engine.get();
  EXPECT_EQ(wait_lines(log), full_wait_lines());
  EXPECT_FALSE(BusyState.load());
  // The engine holds the token again.
  EXPECT_EQ(handover_token.count(), 0);
}

TEST(wait_if_all_devices_busy, OneDeviceThatCanTakeChipsLetsTheEngineGoOnAtOnce) {
  input_machine machine;
  fresh_state();
  all_devices_running();
  device("B2")->SetDeviceStatus(DEVICE_READY);
  run_holds_token run;
  log_capture log;
  wait_if_all_devices_busy();
  EXPECT_TRUE(wait_lines(log).empty());
  EXPECT_EQ(handover_token.count(), 0);
  // A device that holds chips to take out counts the same way.
  all_devices_running();
  device("C1")->SetDeviceStatus(DEVICE_DONE);
  load(socket("C1", "M4"), 0);
  wait_if_all_devices_busy();
  EXPECT_TRUE(wait_lines(log).empty());
}

TEST(wait_if_all_devices_busy, AThreadHoldingTheTokenMayWriteStatusesAndKeepsItUntilItPosts) {
  input_machine machine;
  all_devices_running();
  run_holds_token run;
  log_capture log;
  auto engine = engine_waits();
  ASSERT_TRUE(eventually([] { return BusyState.load(); }));
  handover_token.wait();  // device-side work takes the head
  std::thread([] { io_devices().front()->SetDeviceStatus(DEVICE_RUNNING); }).join();
  // Woken, the engine waits for the token, with BusyState still raised.
  ASSERT_TRUE(eventually([&] { return log.contains(" -- relinquish -- "); }));
  EXPECT_TRUE(still_waiting(engine));
  EXPECT_TRUE(BusyState.load());
  EXPECT_FALSE(log.contains(" - relinquish - "));
  // The holder (a socket correction) writes a status before it gives the token back: the
  // engine waits for the token without the status lock.
  auto write = std::async(std::launch::async, [] { io_devices().back()->SetDeviceStatus(DEVICE_RUNNING); });
  EXPECT_TRUE(ready_within(write));
  EXPECT_TRUE(still_waiting(engine));
  handover_token.post();
  ASSERT_TRUE(ready_within(engine));
  engine.get();
  write.get();
  EXPECT_EQ(wait_lines(log), full_wait_lines());
  EXPECT_EQ(handover_token.count(), 0);
}

TEST(wait_if_all_devices_busy, StatusWritesRacingRepeatedWaitsLoseNoWakeUp) {
  input_machine machine;
  all_devices_running();
  run_holds_token run;
  constexpr int kWaits = 200;
  std::atomic<int> waits{0};
  auto engine = std::async(std::launch::async, [&] {
    for (int i = 0; i < kWaits; ++i) {
      wait_if_all_devices_busy();
      ++waits;
    }
  });
  const auto devices = io_devices();
  // Writers that write at any moment, a bounded number of times, on devices of their own.
  std::vector<std::thread> noise;
  for (size_t w = 1; w < 3; ++w)
    noise.emplace_back([device = devices.at(w)] {
      for (int i = 0; i < 300; ++i) {
        device->SetDeviceStatus(DEVICE_RUNNING);
        std::this_thread::yield();
      }
    });
  // One write per parked wait the writer sees: a write that fell between the engine's count and
  // its wait would be lost and leave that wait without an end. Waits that the other writers end
  // first are not waited for.
  bool lost = false;
  const auto give_up = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
  for (;;) {
    const int w = waits.load();
    if (w >= kWaits) break;
    if (std::chrono::steady_clock::now() > give_up) {
      lost = true;
      break;
    }
    // BusyState raised while the count still reads w: the engine is parked in wait w.
    if (!BusyState.load() || waits.load() != w) {
      std::this_thread::yield();
      continue;
    }
    devices.at(0)->SetDeviceStatus(DEVICE_RUNNING);
    if (!eventually([&] { return waits.load() > w; }, std::chrono::seconds(20))) {
      lost = true;
      break;
    }
  }
  for (auto& t : noise) t.join();
  EXPECT_FALSE(lost) << "wait " << waits.load() << " never ended";
  // Frees a stuck engine, so the test ends either way.
  while (!ready_within(engine, std::chrono::milliseconds(10))) devices.at(0)->SetDeviceStatus(DEVICE_RUNNING);
  engine.get();
  EXPECT_EQ(waits.load(), kWaits);
  EXPECT_FALSE(BusyState.load());
  EXPECT_EQ(handover_token.count(), 0);
}

namespace {

// What asks the run to end while the engine is parked: the operator's pause and stop, and the
// program's quit, which is never lowered and so comes last in every table.
struct end_request {
  const char* what;
  std::function<void()> raise;
  int32_t word_after;  // the run word the cycle's checks then read
};

const std::vector<end_request>& end_requests() {
  static const std::vector<end_request> rows = {
      {"a pause request", [] { bnw_request_pause(); }, BNW_PAUSE},
      {"a stop request", [] { bnw_request_stop(); }, BNW_STOP},
      {"the quit", [] { quit_stop().request(); }, BNW_PAUSE},
  };
  return rows;
}

// Whether the engine's wait ended within a few seconds; a wait that did not is ended by a status
// write, so that the test goes on either way.
bool ended_at_once(std::future<void>& engine) {
  const bool ended = ready_within(engine, std::chrono::seconds(5));
  while (!ready_within(engine, std::chrono::milliseconds(10))) io_devices().front()->SetDeviceStatus(DEVICE_RUNNING);
  engine.get();
  return ended;
}

}  // namespace

TEST(wait_if_all_devices_busy, APauseOrStopRequestOrTheQuitEndsTheParkedWaitAtOnce) {
  input_machine machine;
  all_devices_running();
  run_holds_token run;
  for (const auto& row : end_requests()) {
    SCOPED_TRACE(row.what);
    bnw::bnw_semaphore = 0;
    auto engine = engine_waits();
    ASSERT_TRUE(eventually([] { return BusyState.load(); }));
    row.raise();
    EXPECT_TRUE(ended_at_once(engine));
    EXPECT_EQ(bnw::bnw_semaphore.load(), row.word_after);
    EXPECT_FALSE(BusyState.load());
    EXPECT_EQ(handover_token.count(), 0);
  }
}

// Raised before the wait: after a pause or the quit the engine does not park again but goes on to
// the cycle's stop check; a stop still waits for its devices, which it must empty.
TEST(wait_if_all_devices_busy, AfterAPauseOrTheQuitTheEngineParksNoMoreWhileAStopWaitsForItsDevices) {
  input_machine machine;
  all_devices_running();
  run_holds_token run;
  log_capture log;
  for (const auto& row : end_requests()) {
    SCOPED_TRACE(row.what);
    bnw::bnw_semaphore = 0;
    row.raise();
    log.clear();
    auto engine = engine_waits();
    const bool parks = row.word_after == BNW_STOP;
    if (parks) {
      ASSERT_TRUE(eventually([] { return BusyState.load(); }));
      EXPECT_TRUE(still_waiting(engine));
      io_devices().back()->SetDeviceStatus(DEVICE_RUNNING);
    }
    EXPECT_TRUE(ended_at_once(engine));
    EXPECT_EQ(wait_lines(log).empty(), !parks) << testing::PrintToString(wait_lines(log));
    EXPECT_EQ(bnw::bnw_semaphore.load(), row.word_after);
    EXPECT_EQ(handover_token.count(), 0);
  }
}
