// The model variant's socket correction against the production run's hand-over: the head work
// on the card stand-in while the run is parked, the sockets it picks, the failures it swallows,
// its own wait form, the order against a run thread and the correction inside a device run.
#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/debug.h"
#include "device/ka_device.h"
#include "machine/ka_avatar.h"
#include "machine/ka_device_tq02.h"
#include "machine/variant_head_fixture.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "run/bnw_automatic.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace variant_test;
using namespace std::chrono_literals;

namespace {

using ready_map = std::map<std::string, bool>;

// Socket positions taught for the test: M1 at (100, 50), M2 at (120, 60); the nozzle's offset
// (-10, 4). The card sees 500 pulses per millimetre on X and Y.
std::string line_to(double x, double y) {
  return fmt::format("cmmIxLineTo(0,[{:.1f},{:.1f}],1)", (x + 10) * 500, (y - 4) * 500);
}
const std::string kOverM1 = line_to(100, 50);
const std::string kOverM2 = line_to(120, 60);

// The run parked at a hand-over point: the token posted, BusyState raised.
struct parked_run {
  parked_run() { BusyState.exchange(true); }
  ~parked_run() { BusyState.exchange(false); }
};

// A code-8 machine in the registry: the variant head with its nozzle on the card stand-in and
// device A1 with sockets M1 and M2.
class correction : public ::testing::Test {
 protected:
  correction() : rig({8, 1, 0}) {
    handover_link_install();
    rig.nozzles[0]->offset_slot().set_org(-10.0, 4.0, 0.0);
    ka_head_set(rig.head);
    ka_nozzles_set({rig.nozzles[0]});
    options_set_machine_io_model("M2");
    device = std::make_shared<CKaDevice_brellund>("A1");
    device->conf_load();
    place("M1", 100, 50);
    place("M2", 120, 60);
    journal_clear();
    rig.clear_steps();
  }
  ~correction() override {
    ka_nozzles_set({});
    ka_head_set(nullptr);
    tq02_handover_install(nullptr);
  }

  void place(const std::string& name, double x, double y) {
    for (const auto& s : device->sockets())
      if (s->GetSlotName() == name) s->set_org(ka_point_t(x, y, 0.0));
  }

  // The moves, the clamp writes and the one-second pauses, in order.
  calls work() {
    calls out;
    for (const auto& s : rig.steps({"cmmSxMoveTo(2,", "cmmIxLineTo(", "cmmDoPutOne(2,"}))
      if (s.rfind("sleep", 0) != 0 || s == pause(1000)) out.push_back(s);
    return out;
  }
  calls over(const std::string& socket) { return {z_to(2.0, 1), socket, put(2, 1), pause(1000), put(2, 0)}; }

  variant_rig rig;
  std::shared_ptr<CKaDevice_brellund> device;
  log_capture log;
};

}  // namespace

TEST_F(correction, AParkedRunLetsItPulseTheClampOverEachSocketNotReady) {
  ASSERT_EQ(device->sockets().size(), 2u);
  const int32_t before = handover_token.count();
  {
    parked_run run;
    device->__correct__({{"M1", true}, {"M2", false}});
  }
  EXPECT_EQ(work(), over(kOverM2));
  EXPECT_EQ(head_test::count_at(log, klog::debug, "A1: trying to lock handler mutex, and do the work."), 1);
  EXPECT_EQ(head_test::count_at(log, klog::debug, "A1: relinquish to next waiter."), 1);
  for (const auto& r : log.records()) EXPECT_LT(r.severity, klog::error) << r.message;
  EXPECT_EQ(handover_token.count(), before);
  EXPECT_TRUE(rig.lock_free());
  // The head stays over the socket at zero_z with the clamp off.
  EXPECT_EQ(rig.z_pulses(), 2000.0);
  EXPECT_EQ(rig.outputs_on(), std::vector<int>{});
}

TEST_F(correction, TheSocketsItCorrectsFollowTheMapAndTheRunsState) {
  struct row {
    const char* what;
    ready_map ready;
    bool parked;
    calls expected;
  };
  const std::vector<row> rows = {
      {"an empty map: a missing name counts as not ready", {}, true, join({over(kOverM1), over(kOverM2)})},
      {"every socket ready", {{"M1", true}, {"M2", true}}, true, {}},
      {"a name the device lacks is ignored", {{"M1", false}, {"M2", true}, {"X9", false}}, true, over(kOverM1)},
      {"no parked run", {}, false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    journal_clear();
    rig.clear_steps();
    log.clear();
    {
      std::optional<parked_run> run;
      if (r.parked) run.emplace();
      device->__correct__(r.ready);
    }
    EXPECT_EQ(work(), r.expected);
    if (!r.parked) EXPECT_EQ(journal_calls(), calls{});
    EXPECT_FALSE(log.contains("all errors inside correction procedure are ignored."));
    EXPECT_EQ(handover_token.count(), 1);
  }
}

namespace {

// A nozzle whose clamp switch fails.
class raising_nozzle : public CKaNozzle_brellund {
 public:
  using CKaNozzle_brellund::CKaNozzle_brellund;
  int clamp_on(bool) override { throw std::runtime_error("clamp broken"); }
};

}  // namespace

TEST_F(correction, AFailureEndsTheWalkWithTheErrorLineAndTheTokenGoesBack) {
  struct row {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> undo;
    const char* also;
  };
  const std::vector<row> rows = {
      {"the clamp held out of position", [] { head_test::force_input(kClampIn, "0"); },
       [] { head_test::force_input(kClampIn, "null"); }, "Nozzle is not in proper position."},
      {"no nozzle", [] { ka_nozzles_set({}); }, [this] { ka_nozzles_set({rig.nozzles[0]}); }, nullptr},
      {"no head", [] { ka_head_set(nullptr); }, [this] { ka_head_set(rig.head); }, nullptr},
      {"a raising nozzle",
       [this] {
         rig.nozzles[0] = std::make_shared<raising_nozzle>("Nozzle1", nullptr);
         ka_nozzles_set({rig.nozzles[0]});
       },
       [] {}, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.arrange();
    journal_clear();
    rig.clear_steps();
    log.clear();
    {
      parked_run run;
      device->__correct__({});
    }
    r.undo();
    EXPECT_EQ(head_test::count_at(log, klog::error, "A1: all errors inside correction procedure are ignored."), 1);
    if (r.also) EXPECT_TRUE(log.contains(r.also));
    // M1 failed: M2 is never reached.
    for (const auto& s : work()) EXPECT_NE(s, kOverM2);
    EXPECT_EQ(head_test::count_at(log, klog::debug, "A1: relinquish to next waiter."), 1);
    EXPECT_EQ(handover_token.count(), 1);
    EXPECT_TRUE(rig.lock_free());
  }
}

TEST_F(correction, ARunHandsOverMidCycleAndGoesOnOnlyAfterThePost) {
  // The pulse is marked in the log, so that its place among the hand-over lines shows.
  std::atomic<bool> busy_at_pulse{false};
  rig.on_pause = [&](std::chrono::microseconds d, int) {
    if (d == 1000ms) {
      busy_at_pulse = BusyState.load();
      BOT_LOG(info) << "test: pulse";
    }
  };
  handover_token.wait();  // the run starts
  std::atomic<bool> done{false};
  std::thread worker([&] {
    device->__correct__({{"M1", true}, {"M2", false}});
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return log.contains("A1: trying to lock handler mutex, and do the work."); }));
  // Mid-cycle the run keeps the token: nothing moves.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(work(), calls{});
  EXPECT_FALSE(done.load());
  // The run's hand-over points, until the correction has posted.
  int points = 0;
  while (!done.load()) {
    busy_state_enter();
    relinquish_enter();
    relinquish_leave();
    busy_state_leave();
    ++points;
  }
  worker.join();
  handover_token.post();  // the run ends
  EXPECT_GE(points, 1);
  EXPECT_EQ(work(), over(kOverM2));
  EXPECT_TRUE(busy_at_pulse.load());
  EXPECT_EQ(handover_token.count(), 1);
  EXPECT_FALSE(BusyState.load());
  // Between the pulse and the correction's post the run never took the token back. Records
  // carry their source place in front.
  const auto messages = log.messages();
  const auto is = [](const std::string& text) { return [text](const std::string& m) { return m.ends_with(text); }; };
  const auto at = [&](const std::string& text) { return std::find_if(messages.begin(), messages.end(), is(text)); };
  const auto pulse = at("test: pulse");
  const auto post = at("A1: relinquish to next waiter.");
  ASSERT_NE(pulse, messages.end());
  ASSERT_NE(post, messages.end());
  EXPECT_LT(pulse, post);
  EXPECT_EQ(std::count_if(pulse, post, is(" - relinquish - ")), 0);
  EXPECT_EQ(std::count_if(pulse, post, is(" - BusyState - ")), 0);
}

// ---- The correction's wait form -----------------------------------------------------------------

TEST(correction_wait, OnTheFakeCardItPollsAFullSecondWithoutPausingOnTheRealCardItPauses) {
  head_test::head_env env("tq02");
  log_capture log;
  for (const bool fake : {true, false}) {
    SCOPED_TRACE(fake ? "fake card" : "real card");
    machine_conf.comizoa_mounted = fake ? "fake" : "card";
    head_test::manual_clock clock;
    clock.advance_on_sleep(true);
    int calls_made = 0;
    ka_conditions never{[&] {
      ++calls_made;
      // Each look takes a millisecond of the clock on the fake card; a pause moves it otherwise.
      if (fake) clock.advance(1ms);
      return false;
    }};
    log.clear();
    tq02::correction_wait_for_bool(never, 1000, true);
    EXPECT_EQ(head_test::count_at(log, klog::error, "f_wait_for_bool() failed."), 1);
    if (fake) {
      EXPECT_EQ(calls_made, 1000);
      EXPECT_TRUE(clock.sleeps().empty());
    } else {
      EXPECT_EQ(calls_made, 100);
      EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::microseconds>(100, 10ms));
    }
  }
  // A condition that holds ends the wait at its first look, without a line.
  machine_conf.comizoa_mounted = "fake";
  int looks = 0;
  ka_conditions holds{[&] { return ++looks > 0; }};
  log.clear();
  tq02::correction_wait_for_bool(holds, 1000, true);
  EXPECT_EQ(looks, 1);
  EXPECT_FALSE(log.contains("f_wait_for_bool() failed."));
}

// ---- Inside a device run ---------------------------------------------------------------------

namespace {

// The device application of the peers' stand-in with site A1 (sockets M1, M2), and the options
// of a device run.
class device_application {
 public:
  device_application() : port_(peers_.add_peer("dev", "device")) {
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port_);
    options_set_automatic_device_maximum_wait(300);
    options_set_automatic_socket_recorrection(3);
    options_set_auto_fetch_usage_info(false);
  }
  // The site's ready-to-run answers, one per question.
  void site(const std::string& sequence) {
    Json::Value all;
    Json::Value& s = all["sites"]["A1"];
    s["sockets"].append("M1");
    s["sockets"].append("M2");
    EXPECT_TRUE(json_parse(sequence, s["ready_to_run"]));
    peersim::device_configure(port_, all);
    peers_.clear_log();
  }
  // The ready-to-run questions and run requests, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& e : peers_.log())
      if (e.target.find("/A1/ready_to_run") != std::string::npos || e.target.find("/A1/run/") != std::string::npos)
        out.push_back(e.target.substr(e.target.find("A1/")));
    return out;
  }

 private:
  peersim::server peers_;
  uint16_t port_;
};

}  // namespace

TEST_F(correction, ADeviceRunCorrectsBetweenTheReadyToRunQuestions) {
  device_application app;
  device->Reset();
  const auto site = [&](const std::string& sequence) { app.site(sequence); };
  const auto requests = [&] { return app.requests(); };

  // Parked run: one correction over M2, then the answer is all true and the run goes.
  site(R"([{"M1": true, "M2": false}, {}])");
  {
    parked_run run;
    device->__start__(Json::Value());
  }
  EXPECT_EQ(work(), over(kOverM2));
  EXPECT_EQ(log.count("A1: rerun ready_to_run"), 1);
  const auto asked = requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].rfind("A1/ready_to_run", 0), 0u);
  EXPECT_EQ(asked[1].rfind("A1/ready_to_run", 0), 0u);
  EXPECT_EQ(asked[2].rfind("A1/run/", 0), 0u);
  EXPECT_EQ(handover_token.count(), 1);

  // No run: M2 stays false, every rerun corrects nothing.
  journal_clear();
  rig.clear_steps();
  log.clear();
  site(R"([{"M2": false}, {"M2": false}, {"M2": false}, {"M2": false}])");
  device->__start__(Json::Value());
  EXPECT_EQ(log.count("A1: rerun ready_to_run"), 3);
  EXPECT_EQ(work(), calls{});
  EXPECT_EQ(handover_token.count(), 1);
}

TEST_F(correction, ACorrectionWaitingForTheTokenEndsWhenItsDeviceCloses) {
  device_application app;
  device->Reset();
  device->Open();
  app.site(R"([{"M2": false}, {"M2": false}, {"M2": false}, {"M2": false}])");
  handover_token.wait();  // a run holds the head and never parks
  device->Run();
  ASSERT_TRUE(eventually([&] { return log.contains("A1: trying to lock handler mutex, and do the work."); }));
  auto closing = std::async(std::launch::async, [&] { device->Close(); });
  // Far inside the run's deadline.
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  closing.get();
  EXPECT_TRUE(log.contains("A1: device closed while waiting for the handler mutex."));
  EXPECT_FALSE(log.contains("A1: relinquish to next waiter."));
  EXPECT_EQ(device->GetDeviceStatus(), DEVICE_BAD);
  EXPECT_NE(device->GetDeviceDescription().find("device closed."), std::string::npos);
  // One question, no correction done and no run started; the run's hold is untouched.
  EXPECT_EQ(app.requests(), std::vector<std::string>{"A1/ready_to_run?mask=0"});
  EXPECT_EQ(work(), calls{});
  EXPECT_EQ(handover_token.count(), 0);
  handover_token.post();
}
