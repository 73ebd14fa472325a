// The 3-D pin check against the pin checker stand-in: the pass reply and the others, a late
// reply with and without the pauses, silence, a checker that is not there, no handle, one new
// connection per check carrying "3D", and several callers on the one handle.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/machine_id.h"
#include "core/remote_query.h"
#include "engine/tarsel3d.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/peer_test_util.h"
#include "support/test_env.h"

namespace {

using peer_test::reply;

using namespace std::chrono_literals;

class pin3d : public ::testing::Test {
 protected:
  pin3d() {
    machine_conf = conf_set_defaults().at(machine_code());
    machine_conf.comizoa_mounted = "none";
    port_ = checker_.add_peer("pins", "pin3d");
    uri_ = "http://127.0.0.1:" + std::to_string(port_);
    machine_conf.gateguard_uri = uri_;
    pin3d_init();
  }
  ~pin3d() override {
    pin3d_uninit();
    checker_.stop();
  }

  test_home home_;
  peersim::server checker_;
  uint16_t port_ = 0;
  std::string uri_;
};

TEST_F(pin3d, OnlyHashOkPasses) {
  peersim::answer closed;
  closed.act = peersim::answer::action::close;
  struct {
    peersim::answer answer;
    int result;
  } cases[] = {
      {reply("#OK\r\n"), 0}, {reply(" #OK "), 0},   {reply("#ok"), -1}, {reply("OK"), -1},
      {reply("#OK!"), -1},   {reply("#O"), -1},     {closed, -1},
  };
  for (const auto& c : cases) {
    checker_.enqueue("pins", "check", {c.answer});
    EXPECT_EQ(pin3d_check(), c.result) << c.answer.body;
  }
  log_capture logs;
  EXPECT_EQ(pin3d_check(), 0);  // the checker's own pass
  EXPECT_TRUE(logs.contains("Received 5 bytes: #OK\\r\\n."));

  // Each check on a connection of its own, carrying exactly "3D".
  const auto log = checker_.log();
  ASSERT_EQ(log.size(), 2 * (std::size(cases) + 1));
  for (size_t i = 0; i < log.size(); i += 2) {
    EXPECT_EQ(log[i].method, peersim::tcp_connect_method);
    EXPECT_EQ(log[i + 1].received, "3D");
    EXPECT_EQ(log[i + 1].connection, log[i].connection);
    if (i > 0) EXPECT_NE(log[i].connection, log[i - 2].connection);
  }
}

TEST_F(pin3d, ALateReplyPassesAfterPausesThatTheSimulatedCardSkips) {
  auto late = reply("#OK\r\n");
  late.delay = 300ms;
  {
    log_capture logs;
    checker_.enqueue("pins", "check", {late});
    EXPECT_EQ(pin3d_check(), 0);
    EXPECT_GE(logs.count("3D wait 100 ms"), 2);
  }
  machine_conf.comizoa_mounted = "fake";
  log_capture logs;
  checker_.enqueue("pins", "check", {late});
  EXPECT_EQ(pin3d_check(), 0);
  // Without pauses the receive is tried again and again for the whole 300 ms.
  EXPECT_GT(logs.count("3D wait 100 ms"), 10);
}

TEST_F(pin3d, SilenceTimesOutNotBeforeTheWaitTime) {
  machine_conf.gateguard_wait_time = 400;
  peersim::answer hold;
  hold.act = peersim::answer::action::hold;
  checker_.enqueue("pins", "check", {hold});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "3D pincheck Timed out; url: " + uri_, [] { pin3d_check(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  EXPECT_EQ(pin3d_check(), 0);  // the handle is still usable
}

TEST_F(pin3d, ACheckerNotListeningAndNoHandle) {
  checker_.refuse("pins");
  const auto failed = catch_botex([] { pin3d_check(); });
  ASSERT_TRUE(failed.thrown);
  EXPECT_EQ(failed.code, BE_GENERIC);
  EXPECT_EQ(failed.info, "3D Error: " + remote_curl_text(7) + "; url: " + uri_);
  checker_.accept("pins");

  pin3d_uninit();
  checker_.clear_log();
  EXPECT_EQ(pin3d_check(), -2);
  EXPECT_TRUE(checker_.log().empty());
  pin3d_init();  // made again in the same process
  EXPECT_EQ(pin3d_check(), 0);
}

TEST_F(pin3d, SeveralCallersAndAReleaseMeanwhile) {
  std::vector<std::thread> threads;
  std::vector<int> results;
  std::mutex results_lock;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        const int r = pin3d_check();
        std::lock_guard<std::mutex> lock(results_lock);
        results.push_back(r);
      }
    });
  threads.emplace_back([] {
    pin3d_uninit();
    pin3d_init();
  });
  for (auto& t : threads) t.join();
  ASSERT_EQ(results.size(), 20u);
  for (int r : results) EXPECT_TRUE(r == 0 || r == -2) << r;
}

}  // namespace
