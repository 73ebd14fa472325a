// The machine's rebuild and connect through their entries, as a script calls them: the reply
// from the options read after the rebuild, the signal after it, the engine held for the whole
// rebuild (a run, another rebuild or a start are refused meanwhile), and the device
// application's configuration taken first, from the peers' stand-in on 127.0.0.1.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/am_reload.h"
#include "api/def_action_api.h"
#include "config/config.h"
#include "core/machine_changed_signal.h"
#include "engine/bnw.h"
#include "engine/bnw_lists.h"
#include "machine_api_fixture.h"
#include "machine/ka_avatar.h"
#include "options/options.h"
#include "peer_sim.h"
#include "run/brave_fixture.h"
#include "support/expect.h"
#include "support/gate.h"
#include "support/peer_test_util.h"
#include "vision/visiton_t.h"

namespace {

using machine_api_test::machine_fixture_rebuild;

// What happened, in order: the hook's calls and the signals, each with the busy state then.
class machine_event_log {
 public:
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(what + (qubel_busy_p() ? " busy" : " idle"));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class act_machine : public ::testing::Test {
 protected:
  act_machine() : machine("tq05x") {}
  void SetUp() override {
    changed_ = machine_changed_signal.connect([this] { log.note("changed"); });
    install_hook([] { machine_fixture_rebuild(); });
  }
  void TearDown() override {
    latch_.open();
    bnw_release();
    am_reload_hook_set(nullptr);
  }
  // The fixture's rebuild with `around` in front of it, each call noted.
  void install_hook(std::function<void()> around) {
    am_reload_hook_set([this, around = std::move(around)] {
      ++hook_calls;
      log.note("hook");
      around();
    });
  }
  void start_latch_body() {
    ASSERT_TRUE(engine_test::start("latch", [this] {
      latch_entered_.open();
      latch_.pass();
    }));
    ASSERT_TRUE(latch_entered_.wait());
  }
  static std::string reply(const std::string& model, const std::string& name) {
    return R"({"ack":0,"payload":{"ack":"pass","model":")" + model + R"(","name":")" + name + R"("}})";
  }

  brave_test::brave_machine machine;
  machine_event_log log;
  std::atomic<int> hook_calls{0};
  gate latch_, latch_entered_;

 private:
  boost::signals2::scoped_connection changed_;
};

TEST_F(act_machine, ReloadRebuildsAndAnswersWithTheOptionsAfterIt) {
  install_hook([] {
    machine_fixture_rebuild();
    options_set_machine_io_label("L2");
  });
  const auto head = ka_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(api_action_machine_reload(), reply(options_get_machine_io_model(), "L2"));
  EXPECT_NE(ka_head(), head);
  EXPECT_TRUE(ka_head());
  // The rebuild held the engine; the signal came once, after it, with the engine idle again.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"hook busy", "changed idle"}));
  EXPECT_FALSE(qubel_busy_p());
}

TEST_F(act_machine, AFailedRebuildPassesItsErrorAndSendsNothing) {
  install_hook([] { BOTEX_THROW(BE_GENERIC, botex_info_json("Failed to call Avatar::Open().")); });
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to call Avatar::Open().", [] { api_action_machine_reload(); }));
  EXPECT_EQ(log.events(), std::vector<std::string>{"hook busy"});
  // The claim was given back: a run starts.
  EXPECT_FALSE(qubel_busy_p());
  EXPECT_TRUE(engine_test::start("after", [] {}));
  bnw_release();
}

TEST_F(act_machine, RefusedWhileTheEngineIsHeld) {
  // A run on its latch.
  start_latch_body();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is busy.", [] { api_action_machine_reload(); }));
  EXPECT_EQ(hook_calls.load(), 0);
  latch_.open();
  bnw_release();

  // Another rebuild waiting in its hook: a second rebuild and a start from other threads are
  // refused, and nothing is rebuilt twice.
  gate in_hook, hook_go_on;
  install_hook([&] {
    in_hook.open();
    hook_go_on.pass();
    machine_fixture_rebuild();
  });
  auto first = std::async(std::launch::async, [] { return api_action_machine_reload(); });
  EXPECT_TRUE(in_hook.wait());
  auto second = std::async(std::launch::async, [] {
    return expect_botex(BE_GENERIC, "Machine is busy.", [] { api_action_machine_reload(); });
  });
  EXPECT_TRUE(second.get());
  auto start = std::async(std::launch::async, [] { return api_action_brave_start(); });
  EXPECT_EQ(start.get(), R"({"ack":0,"payload":false})");
  hook_go_on.open();
  EXPECT_EQ(first.get(), reply(options_get_machine_io_model(), options_get_machine_io_label()));
  EXPECT_EQ(hook_calls.load(), 1);
}

TEST_F(act_machine, AHookThatClaimsTheEngineItselfRuns) {
  std::atomic<bool> claimed{false};
  install_hook([&] {
    bnw_engine_claim claim;
    claimed = static_cast<bool>(claim);
    machine_fixture_rebuild();
  });
  EXPECT_EQ(api_action_machine_reload(), reply(options_get_machine_io_model(), options_get_machine_io_label()));
  EXPECT_TRUE(claimed);
  EXPECT_FALSE(qubel_busy_p());
}

// The device application of the stand-in, its "device/conf" answer scripted per case.
class act_machine_connect : public act_machine {
 protected:
  void SetUp() override {
    act_machine::SetUp();
    port_ = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port_);
    options_set_machine_io_label("K9");
  }
  void answer_conf(const std::string& body) { peers.enqueue("dev", "conf", {peer_test::reply(body)}); }

  peersim::server peers;
  uint16_t port_ = 0;
};

TEST_F(act_machine_connect, AdoptsTheLayoutAndLabelThenRebuilds) {
  answer_conf(R"({"mode": "GANG-4", "name": "L1", "sid": "P1"})");
  EXPECT_EQ(api_action_machine_connect(), reply("M4", "L1"));
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"hook busy", "changed idle"}));

  // Without "name" the label keeps its text, and the rebuild runs all the same.
  answer_conf(R"({"mode": "GANG-2", "sid": "P2"})");
  EXPECT_EQ(api_action_machine_connect(), reply("M2", "L1"));
  EXPECT_EQ(hook_calls.load(), 2);
}

TEST_F(act_machine_connect, AnEmptyLabelRefusesBeforeTheRebuild) {
  answer_conf(R"({"mode": "GANG-4", "name": "", "sid": "P1"})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "There isn't adapter label.", [] { api_action_machine_connect(); }));
  EXPECT_EQ(options_get_machine_io_model(), "M4");
  EXPECT_EQ(hook_calls.load(), 0);
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(qubel_busy_p());
}

TEST_F(act_machine_connect, AnUnreachableApplicationGivesItsNetworkError) {
  peers.refuse("dev");
  const raised e = catch_botex([] { api_action_machine_connect(); });
  EXPECT_TRUE(e.thrown);
  EXPECT_EQ(e.code, BE_NETWORK);
  EXPECT_EQ(hook_calls.load(), 0);
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(qubel_busy_p());
}

TEST_F(act_machine_connect, RefusedDuringARunWithoutAsking) {
  const std::string model = options_get_machine_io_model();
  answer_conf(R"({"mode": "GANG-4", "name": "L1", "sid": "P1"})");
  start_latch_body();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is busy.", [] { api_action_machine_connect(); }));
  EXPECT_TRUE(peers.log().empty());
  EXPECT_EQ(options_get_machine_io_label(), "K9");
  EXPECT_EQ(options_get_machine_io_model(), model);
  EXPECT_EQ(hook_calls.load(), 0);
}

}  // namespace
