// The reel-out check against the station stand-in: the request and expected answer of the
// configured string, answers judged on one trimmed receive, a silent or absent station, waits
// that give up and the late answers they leave behind, start and stop, and several callers.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings.h"
#include "config/settings_db.h"
#include "core/blocking_service.h"
#include "core/io_service.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "core/sleep.h"
#include "engine/bnw_links.h"
#include "engine/reelout_check.h"
#include "media/kio_reelout_io.h"
#include "motion/api_comizoa.h"
#include "peer_sim.h"
#include "records/db_s.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/peer_test_util.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace {

using peer_test::reply;

using namespace std::chrono_literals;

class reelout_check : public ::testing::Test {
 protected:
  reelout_check() {
    paths_setup();
    db_settings_init();
    machine_conf = conf_set_defaults().at(machine_code());
    port_ = station_.add_peer("station", "reelout");
    machine_conf.reelout_check_uri = "http://127.0.0.1:" + std::to_string(port_) + "/ignored?x=1";
    // A loaded machine (sanitizers, parallel tests) may take longer than the defaults' second
    // for a round trip to the in-process station; a receive that times out reconnects, which
    // the tests would read as a fault. Tests of the time-outs set their own.
    settings_put_int("g_socket_timeout", scaled(10s).count());
    machine_conf.reelout_check_timeout = scaled(20s).count();
  }
  ~reelout_check() override {
    reelout_check_stop();
    station_.stop();
    db_settings_close();
  }

  // Starts the worker and waits until it is connected (one exchange, answered by default),
  // then forgets what the station saw.
  void start_connected() {
    reelout_check_start();
    ASSERT_TRUE(eventually([] { return reelout_check_wait() != "disconnected."; }));
    ASSERT_TRUE(eventually([&] { return data_received().size() >= 1; }));
    station_.clear_log();
  }

  std::vector<std::string> data_received() const {
    std::vector<std::string> got;
    for (const auto& e : station_.log())
      if (e.method == peersim::tcp_data_method) got.push_back(e.received);
    return got;
  }
  size_t connections() const {
    size_t n = 0;
    for (const auto& e : station_.log()) n += e.method == peersim::tcp_connect_method;
    return n;
  }

  test_home home_;
  peersim::server station_;
  uint16_t port_ = 0;
};

TEST_F(reelout_check, ParseSplitsAtTheOneGreaterThanSign) {
  EXPECT_EQ(reelout_check_parse(), std::make_pair(std::string("{id:1,status=ok}"), std::string("{trigger:in1} =")));
  EXPECT_EQ(reelout_check_parse().second.size(), 15u);
  machine_conf.reelout_check_string = " ping > pong ";
  EXPECT_EQ(reelout_check_parse(), std::make_pair(std::string("pong"), std::string("ping")));
  for (const std::string bad : {"a=>b>c", "ab"}) {
    machine_conf.reelout_check_string = bad;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "bad reelout check string: " + bad, [] { reelout_check_parse(); }));
    EXPECT_TRUE(expect_botex(BE_GENERIC, "bad reelout check string: " + bad, [] { reelout_check_match(); }));
  }
}

TEST_F(reelout_check, AnswersAreOneTrimmedReceiveComparedByteForByte) {
  start_connected();
  struct {
    std::string answer;
    std::string text;
    bool match;
  } cases[] = {
      {"  {id:1,status=ok}\r\n", "{id:1,status=ok}", true},
      {"{id:1,status=OK}", "{id:1,status=OK}", false},
      {"{id:1, status=ok}", "{id:1, status=ok}", false},
  };
  for (const auto& c : cases) {
    station_.enqueue("station", "check", {reply(c.answer)});
    EXPECT_EQ(reelout_check_wait(), c.text);
    EXPECT_EQ(reelout_check_match(), c.match) << c.text;
  }
  // The request is the string's first part, sent bare.
  machine_conf.reelout_check_string = "ping>pong";
  station_.enqueue("station", "check", {reply("pong")});
  EXPECT_EQ(reelout_check_wait(), "pong");
  EXPECT_TRUE(reelout_check_match());
  machine_conf.reelout_check_string = "{trigger:in1} => {id:1,status=ok}";

  // Judged on the first segment; nothing waits for the rest. Last on this connection: the
  // rest would meet the next exchange's receive.
  auto split = reply("{id:1,status=ok}");
  split.split_at = 6;
  split.split_pause = 300ms;
  station_.enqueue("station", "check", {split});
  EXPECT_EQ(reelout_check_wait(), "{id:1,");
  EXPECT_FALSE(reelout_check_match());

  const std::vector<std::string> sent{"{trigger:in1} =", "{trigger:in1} =", "{trigger:in1} =", "ping", "{trigger:in1} ="};
  EXPECT_EQ(data_received(), sent);
}

TEST_F(reelout_check, ALongAnswerIsCutToOneReceiveOf128Bytes) {
  start_connected();
  station_.enqueue("station", "check", {reply(std::string(200, 'x'))});
  EXPECT_EQ(reelout_check_wait(), std::string(128, 'x'));
  EXPECT_FALSE(reelout_check_match());
}

TEST_F(reelout_check, SilentStationEndsTheWaitEarlyAndIsConnectedAgain) {
  settings_put_int("g_socket_timeout", 200);
  start_connected();
  peersim::answer hold;
  hold.act = peersim::answer::action::hold;
  station_.enqueue("station", "check", {hold});
  // The worker's failed receive ends the wait, long before reelout_check_timeout: the waiter
  // reads the receive's error text or, when the worker got on first, "disconnected" or the
  // "connected" of its next connection; never the time-out text of a wait left to run out.
  const std::string text = reelout_check_wait();
  EXPECT_TRUE(text == "Resource temporarily unavailable" || text == "disconnected" || text == "connected") << text;
  EXPECT_FALSE(reelout_check_match());
  EXPECT_TRUE(eventually([&] { return connections() == 1; }));  // a new connection
  EXPECT_TRUE(eventually([] { return reelout_check_wait() == "{id:1,status=ok}"; }));
  EXPECT_TRUE(reelout_check_match());
}

TEST_F(reelout_check, StationDownAnswersDisconnectedAtOnceAndAStationUpLaterIsUsed) {
  station_.refuse("station");
  reelout_check_start();
  EXPECT_EQ(reelout_check_wait(), "disconnected.");
  EXPECT_FALSE(reelout_check_match());
  station_.accept("station");
  EXPECT_TRUE(eventually([] { return reelout_check_wait() == "{id:1,status=ok}"; }));
  EXPECT_TRUE(reelout_check_match());

  // Down while connected: the next exchange fails, then waits answer "disconnected.".
  station_.refuse("station");
  const std::string failed = reelout_check_wait();
  EXPECT_NE(failed, "{id:1,status=ok}");
  EXPECT_TRUE(eventually([] { return reelout_check_wait() == "disconnected."; }));
  station_.clear_log();
  EXPECT_EQ(reelout_check_wait(), "disconnected.");
  EXPECT_TRUE(station_.log().empty());
}

TEST_F(reelout_check, AWaitThatGaveUpLeavesItsExchangeButItsAnswerEndsNoLaterWait) {
  settings_put_int("g_socket_timeout", 10000);
  start_connected();
  machine_conf.reelout_check_timeout = 0;
  EXPECT_EQ(reelout_check_wait(), "reelout check wait timeout, (0 ms)");
  EXPECT_TRUE(eventually([&] { return data_received().size() == 1u; }));  // still exchanged
  EXPECT_TRUE(eventually([&] { return !station_.log().empty() && station_.log().back().done_us >= 0; }));

  // The station answers the first pocket late and well, the second at once and badly.
  auto late = reply("{id:1,status=ok}");
  late.delay = 1500ms;
  station_.enqueue("station", "check", {late, reply("{id:1,status=ng}")});
  machine_conf.reelout_check_timeout = 300;
  EXPECT_EQ(reelout_check_wait(), "reelout check wait timeout, (300 ms)");
  machine_conf.reelout_check_timeout = scaled(20s).count();
  EXPECT_EQ(reelout_check_wait(), "{id:1,status=ng}");
  EXPECT_FALSE(reelout_check_match());
}

// The quit ends a wait for the station at once, as the worker's stop does, rather than at the
// socket's or the check's time-out; a wait that begins after it does not wait.
TEST_F(reelout_check, TheQuitEndsAWaitForASilentStationAtOnce) {
  settings_put_int("g_socket_timeout", scaled(60s).count());
  machine_conf.reelout_check_timeout = scaled(60s).count();
  start_connected();
  peersim::answer hold;
  hold.act = peersim::answer::action::hold;
  station_.enqueue("station", "check", {hold});
  auto waiting = std::async(std::launch::async, [] { return reelout_check_wait(); });
  ASSERT_TRUE(eventually([&] { return data_received().size() == 1u; }));
  quit_stop().request();
  EXPECT_TRUE(ready_within(waiting, 5s));
  const std::string text = waiting.get();
  EXPECT_EQ(text, "the quit ended the reelout check wait.");
  EXPECT_FALSE(reelout_check_match());
  EXPECT_EQ(reelout_check_wait(), "the quit ended the reelout check wait.");
}

// What the station's exchange does not describe stays inside the worker: its text ends the
// wait, the worker pauses and tries again, and stop still ends it.
TEST_F(reelout_check, AnUnusableStringOrAddressEndsTheWaitAndTheWorkerGoesOn) {
  start_connected();
  machine_conf.reelout_check_string = "ab";
  log_capture log;
  const std::string text = reelout_check_wait();
  EXPECT_NE(text.find("bad reelout check string: ab"), std::string::npos) << text;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "bad reelout check string: ab", [] { reelout_check_match(); }));
  EXPECT_TRUE(data_received().empty());  // nothing was sent for it
  machine_conf.reelout_check_string = "{trigger:in1} => {id:1,status=ok}";
  // Connected again after the pause, and checking as before.
  EXPECT_TRUE(eventually([] { return reelout_check_wait() == "{id:1,status=ok}"; }));
  EXPECT_TRUE(reelout_check_match());
  reelout_check_stop();

  // An address without a port: never connected, and the worker keeps running until stopped.
  machine_conf.reelout_check_uri = "http://127.0.0.1/no-port";
  reelout_check_start();
  EXPECT_TRUE(eventually([&] { return log.contains("Exception: bad reelout check uri"); }));
  // Not connected: the wait answers so, whatever text the worker sets meanwhile.
  EXPECT_EQ(reelout_check_wait(), "disconnected.");
  EXPECT_FALSE(reelout_check_match());
  reelout_check_stop();

  // The host is percent-decoded before it is resolved.
  machine_conf.reelout_check_uri = "http://127.0.0.%31:" + std::to_string(port_);
  station_.clear_log();
  reelout_check_start();
  EXPECT_TRUE(eventually([] { return reelout_check_wait() == "{id:1,status=ok}"; }));
  EXPECT_TRUE(reelout_check_match());
}

TEST_F(reelout_check, StartsAndStopsTwiceAndKeepsTheSocketTimeout) {
  settings_put_int("g_socket_timeout", 1234);
  reelout_check_stop();  // none running: nothing
  reelout_check_start();
  reelout_check_start();  // one runs already: nothing
  settings_put_int("g_socket_timeout", 99);
  reelout_check_stop();
  reelout_check_stop();
  EXPECT_EQ(settings_get_int("g_socket_timeout", 0), 1234);
  EXPECT_EQ(reelout_check_wait(), "disconnected.");

  // Again in the same process, then stopped while the station is down (in its pause).
  start_connected();
  EXPECT_EQ(reelout_check_wait(), "{id:1,status=ok}");
  station_.refuse("station");
  reelout_check_wait();
  EXPECT_TRUE(eventually([] { return reelout_check_wait() == "disconnected."; }));
  reelout_check_stop();
  station_.accept("station");
  start_connected();
  EXPECT_EQ(reelout_check_wait(), "{id:1,status=ok}");
}

TEST_F(reelout_check, SeveralCallersAtOnce) {
  start_connected();
  constexpr int callers = 4, rounds = 10;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> texts(callers);
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < rounds; ++k) {
        texts[static_cast<size_t>(i)].push_back(reelout_check_wait());
        reelout_check_match();
      }
    });
  for (auto& t : threads) t.join();
  // Another caller's wait may have begun between a wait and its read of the text.
  for (const auto& list : texts)
    for (const auto& t : list) EXPECT_TRUE(t == "{id:1,status=ok}" || t == "waiting ...") << t;
  EXPECT_TRUE(eventually([&] { return data_received().size() == size_t{callers * rounds}; }));
  EXPECT_EQ(connections(), 0u);  // one connection all along
}

TEST_F(reelout_check, AnInstalledPairTakesThePlaceOfTheWorker) {
  start_connected();
  reelout_check_set([] { return std::string("mine"); }, [] { return true; });
  EXPECT_EQ(reelout_check_wait(), "mine");
  EXPECT_TRUE(reelout_check_match());
  reelout_check_set(nullptr, nullptr);
  EXPECT_EQ(reelout_check_wait(), "{id:1,status=ok}");
}

// The tape output reaches the check through the pair the boot hands it.
TEST_F(reelout_check, ATapeOutputPassesOnTheExpectedAnswerAndFailsOnAnother) {
  db_s_init();
  machine_conf.comizoa_mounted = "fake";
  machine_conf.reelout_check_enabled = true;
  comizoa_init();
  io_service_start();
  blocking_service_start();
  bnw_boot_links_install();
  start_connected();
  {
    auto tape = std::make_shared<CTapeOut_io>("TapeOut1/io", "TapeOut1");
    tape->conf_load();
    tape->Open();
    tape->Step(1);
    tape->Wait();
    EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
    station_.enqueue("station", "check", {reply("{id:1,status=ng}")});
    tape->Step(1);
    tape->Wait();
    EXPECT_EQ(tape->Last_Error(), std::make_pair(false, std::string("Visual reelout check failed.")));
    EXPECT_EQ(data_received().size(), 2u);
  }
  blocking_service_stop();
  blocking_service_thread_join();
  io_service_stop();
  io_service_thread_join();
  reelout_io_set_check(nullptr, nullptr);
  db_s_uninit();
}

}  // namespace
