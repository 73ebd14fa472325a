// The hook pair on its own (a raising enter, a raising leave, the order of leaving), and the
// media description a session stores.
#include "run/brave_hooks.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brave_fixture.h"
#include "core/botex.h"
#include "device/ka_device.h"
#include "engine/bnw_timer.h"
#include "peer_sim.h"
#include "records/job.h"
#include "records/session.h"
#include "run/brave_run.h"
#include "run/brave_media_json.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace brave_test;

// A pair runs its enter action while it is constructed and its leave action when it is destroyed,
// so the pairs leave in reverse order of declaration. The third pair's enter raises inside its
// constructor: that object never comes to exist, its destructor never runs, and "leave 3" must be
// absent. The fourth pair is not reached at all, so neither of its entries may appear.
TEST(hook_pair, ARaisingEnterGetsNoLeaveAndTheEarlierPairsLeaveInReverse) {
  std::vector<std::string> trail;
  // The inner lambda copies n, because the parameter refers to a temporary string that is gone
  // once the pair has been built. The trail is held by reference and is declared outside the try
  // block, so it is still there when the pairs leave.
  auto enter = [&](const std::string& n) { return [&trail, n] { trail.push_back("enter " + n); }; };
  auto leave = [&](const std::string& n) { return [&trail, n] { trail.push_back("leave " + n); }; };
  try {
    hook_pair one("one", enter("1"), leave("1"));
    hook_pair two("two", enter("2"), leave("2"));
    hook_pair three("three", [] { BOTEX_THROW(BE_GENERIC, botex_info_json("enter failed")); }, leave("3"));
    hook_pair four("four", enter("4"), leave("4"));
    ADD_FAILURE() << "no raise";
  } catch (const botex& e) {
    EXPECT_EQ(botex_payload(e)["info"].asString(), "enter failed");
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"enter 1", "enter 2", "leave 2", "leave 1"}));
}

// The leaves here run during unwinding, from three to one. An exception that escaped a destructor
// at that point would end the program through std::terminate, so the pair has to catch what its
// leave action raises and log it with its own name in front. A null enter action is accepted and
// does nothing.
TEST(hook_pair, ARaisingLeaveIsLoggedAndTheUnwindingGoesOn) {
  log_capture log;
  std::vector<std::string> trail;
  try {
    hook_pair one("one", nullptr, [&] { trail.push_back("leave 1"); });
    hook_pair two("two", nullptr, [] { throw std::runtime_error("records gone"); });
    // An int is no std::exception, so it takes a catch-all to stop it. There is no message to read
    // from it, hence the fixed "unknown exception" in the log.
    hook_pair three("three", nullptr, [] { throw 7; });
    BOTEX_THROW(BE_NONERROR, botex_info_json("the run's own end"));
  } catch (const botex& e) {
    // The exception that arrives is still the one raised in the body; neither of the raising
    // leaves has replaced it.
    EXPECT_EQ(botex_payload(e)["info"].asString(), "the run's own end");
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"leave 1"}));
  EXPECT_EQ(log.count("two: records gone"), 1);
  EXPECT_EQ(log.count("three: unknown exception"), 1);
  // Each step of a leave action in its own guard: the later steps still run.
  trail.clear();
  // The raise ends inside brave_leave_step(). If it came through, the next call would not be made
  // and the trail would stay empty.
  brave_leave_step("action", [] { BOTEX_THROW(BE_SQLITE, botex_info_json("locked")); });
  brave_leave_step("action", [&] { trail.push_back("next step"); });
  EXPECT_EQ(trail, (std::vector<std::string>{"next step"}));
}

// Every list is given a state that can be told from the default: no ng sinks, and the one output
// out of use. The devices stay in use, so the "used" flag is seen with both values.
TEST(brave_media_json, ListsEveryMediumInOrderAndNullForAnEmptyList) {
  brave_machine machine;
  io_ng_sinks_set({});
  io_sinks().at(0)->Use(false);
  io_sinks().at(0)->Sync_Used();
  const Json::Value j = brave_media_json();
  // An empty list is written as JSON null and not as an empty array, so whoever reads the
  // description has to accept both forms.
  EXPECT_TRUE(j["ng"].isNull());
  ASSERT_EQ(j["device"].size(), io_devices().size());
  for (Json::ArrayIndex i = 0; i < j["device"].size(); ++i) {
    EXPECT_EQ(j["device"][i]["tag"].asString(), io_devices()[i]->KioTag());
    EXPECT_EQ(j["device"][i]["name"].asString(), io_devices()[i]->KioName());
    EXPECT_TRUE(j["device"][i]["used"].asBool());
  }
  // The size is asserted first because the next line indexes element 0.
  ASSERT_EQ(j["sink"].size(), 1u);
  EXPECT_FALSE(j["sink"][0]["used"].asBool());
  EXPECT_EQ(j["source"][0]["tag"].asString(), io_sources()[0]->KioTag());
  EXPECT_EQ(j["io"].asString(), "Tray-to-Tray");
  io_sinks().at(0)->Use(true);
}

namespace {

// Media that only say when the run brackets reach them.
std::vector<std::string> bracket_trail;

// The overrides do not call the base class, so reaching the medium has no effect but the entry in
// bracket_trail. The second constructor argument is the tag: "In A", "InA" is recorded as "InA
// Begin".
class bracket_medium : public CKio {
 public:
  using CKio::CKio;
  void Begin() override { bracket_trail.push_back(KioTag() + " Begin"); }
  void End() override { bracket_trail.push_back(KioTag() + " End"); }
};

class bracket_device : public CKaDevice {
 public:
  explicit bracket_device(const std::string& site) : CKaDevice(site, nullptr) {}
  void Begin() override { bracket_trail.push_back(KioTag() + " Begin"); }
  void End() override { bracket_trail.push_back(KioTag() + " End"); }
};

// Handed to the publisher as its reply function. It stores the pause as soon as the run publishes
// "brave_start", so the run is asked to pause at its very beginning; the null value returned is
// the reply to every message.
Json::Value pause_when_started(const Json::Value& m) {
  if (m["action"] == "brave_start") bnw::bnw_semaphore.store(BNW_PAUSE);
  return Json::Value();
}

}  // namespace

TEST(brave_hooks, TheRunBracketsReachDevicesThenOutputsThenInputs) {
  brave_machine machine;
  bracket_trail.clear();
  // Lists out of their usual order, so the walk is seen to go by kind and then by list.
  io_sources_set({std::make_shared<bracket_medium>("In A", "InA"), std::make_shared<bracket_medium>("In B", "InB")});
  io_sinks_set({std::make_shared<bracket_medium>("Out", "Out")});
  io_devices_set({std::make_shared<bracket_device>("D2"), std::make_shared<bracket_device>("D1")});
  recording_publisher published(pause_when_started);
  // The trail is compared right after bnw_release(), so both brackets must have been walked
  // completely by the time that call returns.
  ASSERT_TRUE(brave_start());
  bnw_release();
  // The End walk repeats the order of the Begin walk and does not reverse it, unlike the nesting
  // of hook pairs.
  EXPECT_EQ(bracket_trail, (std::vector<std::string>{"D2 Begin", "D1 Begin", "Out Begin", "InA Begin", "InB Begin",
                                                     "D2 End", "D1 End", "Out End", "InA End", "InB End"}));
}

// Both values of the option run against the same three kinds of device: index 0 is running, index
// 1 is out of use, and those from index 2 on qualify. With the option off no device may log the
// entry into Ready.
TEST(brave_hooks, OnlyUsedDevicesThatAreNotRunningAreReadiedAndOnlyWithTheOption) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("dev", "device");
  for (const bool readying : {true, false}) {
    SCOPED_TRACE(readying);
    // Each round builds its own machine, so the address and the option are set again after it; the
    // peer server stays up for both rounds.
    brave_machine machine;
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    options_set_automatic_device(readying);
    const auto devices = io_devices();
    ASSERT_GE(devices.size(), 3u);
    devices[0]->SetDeviceStatus(1);  // running
    devices[1]->Use(false);
    recording_publisher published(pause_when_started);
    log_capture log;
    ASSERT_TRUE(brave_start());
    bnw_release();
    for (size_t i = 0; i < devices.size(); ++i) {
      const bool expected = readying && i >= 2;
      EXPECT_EQ(log.contains("Entered into: " + devices[i]->KioTag() + ":CKaDevice::Ready"), expected)
          << devices[i]->KioTag();
    }
    // Takes back the two device settings before the round ends.
    devices[0]->SetDeviceStatus(2);
    devices[1]->Use(true);
  }
}

// The run's clock ticks while the run holds its session: every second is the session's, and
// the run's end stores every second it counted, the job's as the session's.
TEST(brave_hooks, TheClockRunsWhileTheRunHoldsItsSessionAndItsEndStoresEverySecond) {
  brave_machine machine;
  // Atomic, so that the hook may count on another thread while this one polls the value.
  std::atomic<int> ticks{0};
  bnw_timer_set_period(std::chrono::milliseconds(10));
  bnw_timer_set_update_hook([&](std::chrono::steady_clock::time_point) { ++ticks; });
  const int64_t job_used = job_current()->used;
  brave_session_start();
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }, std::chrono::seconds(10)));
  brave_session_stop();
  // Read after the stop. The equalities below hold only if no tick arrives once the session has
  // been stopped.
  const int counted = ticks;
  // The hook refers to the local counter and has to go before the counter does. The period then
  // returns to one second for whatever runs next.
  bnw_timer_set_update_hook(nullptr);
  bnw_timer_set_period(std::chrono::seconds(1));
  const auto session = session_current();
  ASSERT_TRUE(session);
  // A new session starts from zero, so its time is the count itself. The job may bring time from
  // earlier, so the count is added to it: 5 before and 3 ticks give 8.
  EXPECT_EQ(session->used, counted);
  // Loads the record by its rowid, which shows that the count was stored and not just kept in the
  // current object.
  EXPECT_EQ(session_load(session->rowid)->used, counted);
  const auto job = job_current();
  EXPECT_EQ(job->used, job_used + counted);
  EXPECT_EQ(job_load(job->rowid)->used, job_used + counted);
}
