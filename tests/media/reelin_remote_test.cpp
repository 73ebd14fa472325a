// The remote tape feeder against the feeder controller of the peers' stand-in, run on
// 127.0.0.1 in this process: what it sends, what it takes as a done step, and how a failed
// step comes back.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/blocking_service.h"
#include "core/io_service.h"
#include "media/kio_reelin_rs232.h"
#include "media/kio_reelout_rs232.h"
#include "media_fixture.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/log_capture.h"

namespace {

using namespace media_test;

TEST(remote_url, JoinsBaseAndPath) {
  struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:9359", "http://127.0.0.1:9359/g?step=1"},
      {"http://127.0.0.1:9359/", "http://127.0.0.1:9359/g?step=1"},
      {"http://127.0.0.1:9359/feed\\", "http://127.0.0.1:9359/feed/g?step=1"},
      {"http://127.0.0.1:", "http://127.0.0.1:g?step=1"},
      {"", "g?step=1"},
      {"http://127.0.0.1:9359\\a\\b", "http://127.0.0.1:9359/a/b/g?step=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_url(c.base, "g?step=1"), c.url) << c.base;
}

class remote_feeder : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    io_service_start();
    blocking_service_start();
    port = peers.add_peer("feeder", "feeder");
    base = "http://127.0.0.1:" + std::to_string(port);
    machine_conf.reelin_rs232_uri = base;
    tape = std::make_shared<CTapeIn_rs232>("TapeIn1/rs232", "TapeIn1");
  }
  // Jobs still running end before the test's objects and the process go.
  void TearDown() override {
    blocking_service_stop();
    blocking_service_thread_join();
    io_service_stop();
    io_service_thread_join();
  }

  // Waits until the feeder's step jobs have ended, so a failed one has marked its failure, and
  // tells whether one logged it.
  bool failed_step_logged() {
    tape->wait_step_jobs();
    return log.contains("query failed!");
  }
  bool answered(size_t n) {
    return eventually([&] {
      auto l = peers.log();
      return l.size() >= n && std::all_of(l.begin(), l.end(), [](const auto& e) { return e.done_us >= 0; });
    });
  }
  static peersim::answer status(int code, const std::string& body = "") {
    peersim::answer a;
    a.status = code;
    a.body = body;
    return a;
  }

  log_capture log;
  peersim::server peers;
  uint16_t port = 0;
  std::string base;
  std::shared_ptr<CTapeIn_rs232> tape;
};

TEST_F(remote_feeder, StepSendsOneGetAndA200IsADoneStep) {
  EXPECT_EQ(tape->Step(), 0);
  ASSERT_TRUE(answered(1));
  const auto l = peers.log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].method, "GET");
  EXPECT_EQ(l[0].target, "/g?step=1");
  EXPECT_EQ(l[0].status, 200);
  // Nothing was remembered: the next Step posts again.
  EXPECT_EQ(tape->Step(), 0);
  EXPECT_TRUE(answered(2));
  EXPECT_FALSE(log.contains("query failed!"));
}

TEST_F(remote_feeder, TheBasePathOfTheAddressIsKept) {
  machine_conf.reelin_rs232_uri = base + "/feeder/";
  tape->Step();
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(peers.log()[0].target, "/feeder/g?step=1");
}

TEST_F(remote_feeder, A404FailsTheStepAndTheNextStepReportsIt) {
  peers.set_default("feeder", "g", status(404, "no"));
  EXPECT_EQ(tape->Step(), 0);
  ASSERT_TRUE(failed_step_logged());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeIn1 / Found a stepping in error!", [&] { tape->Step(); }));
  EXPECT_EQ(peers.log().size(), 1u);
}

TEST_F(remote_feeder, ARefusingControllerFailsTheStepOnce) {
  peers.refuse("feeder");
  EXPECT_EQ(tape->Step(), 0);
  ASSERT_TRUE(failed_step_logged());
  EXPECT_TRUE(log.contains("query failed!" + base + "/g?step=1"));
  peers.accept("feeder");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeIn1 / Found a stepping in error!", [&] { tape->Step(); }));
  // The failing Step sent nothing; the one after it posts again.
  EXPECT_EQ(tape->Step(), 0);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(peers.log().size(), 1u);
}

TEST_F(remote_feeder, AnAnswerLaterThanFourSecondsFailsTheStep) {
  auto late = status(200);
  late.delay = std::chrono::milliseconds(5000);
  peers.set_default("feeder", "g", late);
  tape->Step();
  ASSERT_TRUE(failed_step_logged());
  EXPECT_TRUE(catch_botex([&] { tape->Step(); }).thrown);
}

TEST_F(remote_feeder, ARedirectIsFollowed) {
  auto moved = status(302);
  moved.headers.emplace_back("Location", "/elsewhere/good");
  peers.enqueue("feeder", "g", {moved});
  tape->Step();
  ASSERT_TRUE(answered(2));
  const auto l = peers.log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].status, 302);
  EXPECT_EQ(l[1].target, "/elsewhere/good");
  EXPECT_EQ(l[1].status, 200);
  EXPECT_EQ(tape->Step(), 0);  // no failure remembered
}

TEST_F(remote_feeder, StepsFromSeveralThreadsGoOutOneAtATime) {
  auto slow = status(200);
  slow.delay = std::chrono::milliseconds(30);
  peers.set_default("feeder", "g", slow);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([&] { tape->Step(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(answered(5));
  auto l = peers.log();
  ASSERT_EQ(l.size(), 5u);
  std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.arrived_us < b.arrived_us; });
  for (size_t i = 1; i < l.size(); ++i) {
    EXPECT_EQ(l[i].target, "/g?step=1");
    EXPECT_GE(l[i].arrived_us, l[i - 1].done_us) << i;
  }
}

// Steps that wait on a slow controller leave the shared I/O service free: a short job posted
// there runs while the first steps are still pending. Each feeder's steps still go out one at
// a time and in the order asked, and neither feeder waits for the other.
TEST_F(remote_feeder, SlowStepsLeaveTheIoServiceFreeAndStayInOrder) {
  // At least one step of each feeder per I/O worker: enough to have blocked every worker.
  const unsigned n = std::max(8u, std::thread::hardware_concurrency());
  const uint16_t out_port = peers.add_peer("out", "feeder");
  machine_conf.reelout_rs232_uri = "http://127.0.0.1:" + std::to_string(out_port);
  auto out = std::make_shared<CTapeOut_rs232>("TapeOut1/rs232", "TapeOut1");
  // Each controller answers its first request late (the input's within its 4 s limit).
  auto late = [](int ms) {
    auto a = status(200);
    a.delay = std::chrono::milliseconds(ms);
    return a;
  };
  peers.enqueue("feeder", "g", {late(3000)});
  peers.enqueue("out", "go", {late(5000)});
  for (unsigned i = 1; i <= n; ++i) {
    EXPECT_EQ(tape->Step(), 0);
    out->Step(static_cast<int>(i));
  }
  auto of = [](const std::vector<peersim::log_entry>& l, const std::string& peer) {
    std::vector<peersim::log_entry> picked;
    for (const auto& e : l)
      if (e.peer == peer) picked.push_back(e);
    return picked;
  };
  ASSERT_TRUE(eventually([&] {
    const auto l = peers.log();
    return !of(l, "feeder").empty() && !of(l, "out").empty();
  }));

  std::promise<std::vector<peersim::log_entry>> seen;
  boost::asio::post(io_service(), [&] { seen.set_value(peers.log()); });
  auto at_job = seen.get_future();
  ASSERT_EQ(at_job.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto l = at_job.get();
  ASSERT_EQ(l.size(), 2u) << "the job waited for a step to end";
  for (const auto& e : l) EXPECT_EQ(e.done_us, -1) << e.peer << " answered before the job ran";

  EXPECT_TRUE(out->Wait());
  ASSERT_TRUE(answered(2 * n));
  const auto all = peers.log();
  for (const char* peer : {"feeder", "out"}) {
    SCOPED_TRACE(peer);
    const auto steps = of(all, peer);
    ASSERT_EQ(steps.size(), n);
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_EQ(steps[i].target, std::string(peer) == "out" ? "/go?step=" + std::to_string(i + 1) : "/g?step=1");
      if (i > 0) EXPECT_GE(steps[i].arrived_us, steps[i - 1].done_us) << i;
    }
  }
  EXPECT_EQ(out->Last_Error(), std::make_pair(true, std::string()));
  EXPECT_FALSE(log.contains("query failed!"));
}

TEST_F(remote_feeder, WaitStopAndCloseSendNothing) {
  tape->Wait();
  EXPECT_EQ(tape->Stop(), 0);
  tape->Close();
  tape->Step();
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(peers.log().size(), 1u);
}

TEST_F(remote_feeder, AMediumWithoutHandleStillPostsAndMarksTheFailure) {
  tape->drop_curl_handle_for_test();
  EXPECT_EQ(tape->Step(), 0);
  ASSERT_TRUE(failed_step_logged());
  EXPECT_TRUE(log.contains("curl == null."));
  EXPECT_TRUE(catch_botex([&] { tape->Step(); }).thrown);
  EXPECT_TRUE(peers.log().empty());
}

TEST_F(remote_feeder, AFeederReleasedAfterStepStillSendsIt) {
  std::weak_ptr<CTapeIn_rs232> gone = tape;
  tape->Step();
  tape.reset();
  ASSERT_TRUE(answered(1));
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

TEST_F(remote_feeder, QueryFailuresCarryTheBaseAddress) {
  const std::string url = remote_url(base, "g?step=1");
  peers.set_default("feeder", "g", status(404, "nope"));
  auto r = catch_botex([&] { tape->reelin_remote_query(url); });
  ASSERT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_NETWORK);
  EXPECT_EQ(r.payload["peer"].asString(), base);
  const std::string info = r.payload["info"].asString();
  EXPECT_EQ(info.rfind("\nReelIn Server responsed with error message: HTTP/1.1 404", 0), 0u) << info;
  // The peer's header and body quoted, its line breaks escaped.
  const std::string tail = "\\r\\n\\r\\n\\r\\nnope\n";
  ASSERT_GE(info.size(), tail.size());
  EXPECT_EQ(info.substr(info.size() - tail.size()), tail);

  peers.refuse("feeder");
  r = catch_botex([&] { tape->reelin_remote_query(url); });
  EXPECT_EQ(r.code, BE_NETWORK);
  EXPECT_EQ(r.payload["peer"].asString(), base);
  EXPECT_EQ(r.payload["info"].asString(), "\nHTTP said Error;\nPlease check if the remote application is running.\n");

  peers.accept("feeder");
  peers.set_default("feeder", "g", status(200));
  const auto ok = tape->reelin_remote_query(url);
  EXPECT_EQ(ok.first, 0);
  EXPECT_EQ(ok.second, "");
}

}  // namespace
