// Run control over HTTP: start, stop, clean-up and reset of the automatic run on a built
// machine, and the release routes, which answer once the run has ended while the server goes
// on serving everyone else.
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json_api_fixture.h"
#include "run/brave_fixture.h"
#include "run/brave_run.h"

using namespace json_api_test;

namespace {

// The automatic run on a whole machine, its checks stood in for.
class JsonApiRunControl : public json_api {
 protected:
  JsonApiRunControl() : json_api(false) {}
  // The server starts once the test has put its stand-ins into the run's table.
  void SetUp() override { machine.emplace(); }
  void TearDown() override {
    // The servers end before the machine goes, so that no route can run against a machine that is
    // being destroyed.
    am_servers_end();
    machine.reset();
  }
  std::optional<brave_test::brave_machine> machine;
};

TEST_F(JsonApiRunControl, DuringARunStartAndResetRefuseAndStopEndsIt) {
  gate parked, go_on;
  // checks[3] parks the run on its first call only: parked tells the test that the run is inside,
  // go_on holds it there. Later calls return at once.
  bool first_pass = true;
  brave_seams().checks[3].run = [&] {
    if (!first_pass) return;
    first_pass = false;
    parked.open();
    go_on.pass();
  };
  start();
  // Made before the start, so that the error which ends the run cannot be missed.
  brave_test::error_signals ends;
  EXPECT_EQ(get("/automatic/machine/start").body, R"({"ack":true})");
  ASSERT_TRUE(parked.wait());
  EXPECT_EQ(get("/automatic/machine/start").body, R"({"ack":false})");
  EXPECT_EQ(get("/automatic/machine/cleanup").body, R"({"ack":false})");
  EXPECT_EQ(get("/automatic/machine/reset").body, R"({"ack":false})");
  // The refusals left the run as it was.
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
  EXPECT_TRUE(qubel_busy_p());
  // Sent while the check is still parked, so there is sure to be a run to stop: the reply is true,
  // where an idle stop gets false.
  EXPECT_EQ(get("/automatic/machine/stop").body, "true");
  go_on.open();
  bnw_release();
  const auto all = ends.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload["info"].asString(), "User requested a stop");
}

TEST_F(JsonApiRunControl, IdleStopLeavesThePauseWordThatTheNextStartClears) {
  brave_seams().checks[3].run = [] { BOTEX_THROW(BE_NONERROR, botex_info_json("one pass")); };
  start();
  EXPECT_EQ(get("/automatic/machine/stop").body, "false");
  // Nothing was running, hence the false, yet the word is written all the same and stays until a
  // start clears it.
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_PAUSE);
  EXPECT_EQ(get("/automatic/machine/start").body, R"({"ack":true})");
  bnw_release();
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
  EXPECT_EQ(get("/automatic/machine/cleanup").body, R"({"ack":true})");
  bnw_release();
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);
  // The clean-up left BNW_STOP behind. Clearing it first means that the BNW_STOP found below can
  // only come from the reset.
  bnw_semaphore_clear();
  EXPECT_EQ(get("/automatic/machine/reset").body, R"({"ack":true})");
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);
}

// The release routes with an engine run parked in its body.
class JsonApiRelease : public json_api {
 protected:
  void SetUp() override { start(); }

  // A release sent on a thread of its own; its reply when it comes.
  std::future<api_test::http_reply> release_async(const std::string& method = "GET",
                                                  const std::string& path = "/automatic/machine/release") {
    // std::launch::async sends the request at once; a deferred task would send nothing until
    // get(). The lambda copies method and path because it outlives this call. The future's
    // destructor blocks until the reply is in.
    return std::async(std::launch::async, [this, method, path] { return api_test::http_request(port, method, other(path)); });
  }

  // Takes the reply out of the future, so it can be called once per release. The bounded wait
  // comes first, as get() alone would hang the test if no reply came.
  static bool acked(std::future<api_test::http_reply>& f) {
    if (!ready_within(f)) return false;
    const auto r = f.get();
    return r.status == 200 && r.body == R"({"ack":true})";
  }
};

const std::vector<std::pair<std::string, std::string>> release_routes = {
    {"GET", "/automatic/machine/release"}, {"POST", "/"}, {"GET", "/b"}, {"GET", "/c"}};

TEST_F(JsonApiRelease, IdleEveryReleaseRouteAcksAtOnceAndAgain) {
  for (const auto& [method, path] : release_routes) {
    SCOPED_TRACE(method + " " + path);
    for (int i = 0; i < 2; ++i) {
      const auto r = api_test::http_request(port, method, other(path), R"({"x":1})", json_type);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"ack":true})");
    }
  }
  EXPECT_TRUE(logged(1, as_one_line("\n" + as_quoted("{\"ack\":true}") + "\n\n")));
}

TEST_F(JsonApiRelease, DuringARunTheReplyWaitsWhileTheServerServesOthers) {
  for (const auto& [method, path] : release_routes) {
    SCOPED_TRACE(method + " " + path);
    api_test::ws_client listener(port);
    ASSERT_TRUE(listener.connected());
    ASSERT_TRUE(hears_broadcast(listener));
    auto run = std::make_unique<parked_run>();
    auto reply = release_async(method, path);
    // Once the release counts as pending the server has it, so the timeout seen below means a held
    // reply and not a request still on its way.
    ASSERT_TRUE(eventually([] { return json_api_releases_pending() == 1; }));
    // Meanwhile the server answers others, and its WebSocket clients hear the broadcasts.
    EXPECT_TRUE(greets());
    EXPECT_TRUE(hears_broadcast(listener));
    // Stop is only a request: the run stays parked in its body, so the release must go on waiting
    // until run->end().
    EXPECT_EQ(get("/automatic/machine/stop").body, "true");
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    run->end();
    EXPECT_TRUE(acked(reply));
    EXPECT_EQ(json_api_releases_pending(), 0u);
  }
}

TEST_F(JsonApiRelease, TenReleasesDuringOneRunShareOneWaiterAndAllAck) {
  const std::size_t starts_before = json_api_release_waiter_starts();
  auto run = std::make_unique<parked_run>();
  std::vector<std::future<api_test::http_reply>> replies;
  for (int i = 0; i < 10; ++i) replies.push_back(release_async());
  // All ten must be waiting before the run ends, or a late one would be answered as idle and prove
  // nothing about sharing.
  ASSERT_TRUE(eventually([] { return json_api_releases_pending() == 10; }));
  for (auto& r : replies) EXPECT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  run->end();
  for (auto& r : replies) EXPECT_TRUE(acked(r));
  EXPECT_LE(json_api_release_waiter_starts(), starts_before + 1);
}

TEST_F(JsonApiRelease, AReleaseDuringASecondRunWaitsForThatRun) {
  auto first = std::make_unique<parked_run>();
  auto early = release_async();
  ASSERT_TRUE(eventually([] { return json_api_releases_pending() == 1; }));
  first->end();
  EXPECT_TRUE(acked(early));
  auto second = std::make_unique<parked_run>();
  auto late = release_async("POST", "/");
  ASSERT_TRUE(eventually([] { return json_api_releases_pending() == 1; }));
  EXPECT_TRUE(greets());
  EXPECT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  second->end();
  EXPECT_TRUE(acked(late));
}

TEST_F(JsonApiRelease, AClientThatLeavesGetsNothingAndTheNextReleaseAcks) {
  auto run = std::make_unique<parked_run>();
  {
    loopback_connection leaving(port);
    leaving.send("GET " + other("/automatic/machine/release") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([] { return json_api_releases_pending() == 1; }));
    leaving.reset();
  }
  // The run is still parked here, so the count falls because the client left and not because the
  // run ended.
  ASSERT_TRUE(eventually([] { return json_api_releases_pending() == 0; }));
  run->end();
  EXPECT_TRUE(greets());
  EXPECT_EQ(get("/automatic/machine/release").body, R"({"ack":true})");
}

TEST_F(JsonApiRelease, TheWaiterEndsWithTheServersAndStartsAgain) {
  // This release makes sure a waiter has been started before the count is taken.
  EXPECT_EQ(get("/b").body, R"({"ack":true})");
  const std::size_t starts = json_api_release_waiter_starts();
  am_servers_end();
  start();
  EXPECT_EQ(get("/c").body, R"({"ack":true})");
  // The old waiter ended with the servers, so the release after the restart needs a new one, and
  // exactly one.
  EXPECT_EQ(json_api_release_waiter_starts(), starts + 1);
}

}  // namespace
