// The spot check against the factory service of the peers' stand-in on 127.0.0.1: which
// answers pass, what a failed request leaves in the kept text, and a release of the handle
// that never cuts a running request short.
#include "engine/spot_check.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

const std::string kPath = "/mom/mmWorkshopBoardController.do";
const std::string kQuery = "?getResultByEquipCode&code=0";

class spot_check : public testing::Test {
 protected:
  void SetUp() override {
    port = peers.add_peer("spot", "spot_check");
    url = base() + kPath + kQuery;
    machine_conf.spot_check_uri = url;
    spot_check_init();
  }
  void TearDown() override { spot_check_uninit(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void answer_with(const peersim::answer& a) { peers.set_default("spot", kPath, a); }
  // The query makes the request and keeps its text; the result then judges that kept text without
  // asking the service again.
  bool passes() {
    spot_check_query();
    return spot_check_result();
  }

  log_capture log;
  peersim::server peers;
  uint16_t port = 0;
  std::string url;
};

// The verdict comes from an exact, case-sensitive comparison of "result" with "OK". A 500 is
// judged by its body like a 200, so status 500 with "OK" passes.
TEST_F(spot_check, OnlyTheTextOkPasses) {
  struct {
    int status;
    const char* body;
    bool pass;
  } cases[] = {
      {200, R"({"result":"OK"})", true},   {200, R"({"result":"ok"})", false},
      {200, R"({"result":" OK"})", false}, {200, R"({"result":true})", false},
      {200, R"({"result":1})", false},     {200, R"({})", false},
      {200, "not json", false},            {500, R"({"result":"OK"})", true},
      {500, R"({"result":"NG"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer_with(peersim::text_answer(c.status, c.body));
    // The text comes back unchanged even where it is not JSON; only spot_check_result() tries to
    // parse it.
    EXPECT_EQ(spot_check_query(), c.body);
    EXPECT_EQ(spot_check_result(), c.pass);
  }
  bool bad_json_fatal = false;
  // Unreadable JSON does not raise: it fails the check and leaves a record of severity 5, searched
  // for among the records of all the cases.
  for (const auto& r : log.records())
    if (r.severity == 5 && r.message.find("bad json: not json [ ") != std::string::npos) bad_json_fatal = true;
  EXPECT_TRUE(bad_json_fatal);
  // The service sees the configured path and query as they are.
  ASSERT_FALSE(peers.log().empty());
  EXPECT_EQ(peers.log().front().target, kPath + kQuery);
}

// An array, a bare number and a "result" holding an array cannot be read as the expected text, so
// the result throws. The query stands outside EXPECT_THROW because it must keep such a body
// without raising.
TEST_F(spot_check, AnAnswerThatIsNotAnObjectRaisesAtTheResult) {
  for (const char* body : {"[1]", "5", R"({"result":[1]})"}) {
    SCOPED_TRACE(body);
    answer_with(peersim::text_answer(200, body));
    spot_check_query();
    EXPECT_THROW(spot_check_result(), std::exception);
  }
}

TEST_F(spot_check, AnotherStatusRaisesWithTheHeaderAndBody) {
  answer_with(peersim::text_answer(404, "missing"));
  // spot_check_http_get() is called directly because spot_check_query() turns the exception into
  // text.
  const raised r = catch_botex([] { spot_check_http_get(); });
  ASSERT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_NETWORK);
  EXPECT_EQ(r.payload["peer"].asString(), url);
  EXPECT_EQ(r.info.rfind("HTTP/1.1 404", 0), 0u) << r.info;
  // The peer's header and body quoted, its line breaks escaped.
  const std::string tail = "\\r\\n\\r\\n\\r\\nmissing\n";
  // Without this stop, a shorter info would make the unsigned subtraction below wrap around and
  // substr() throw.
  ASSERT_GE(r.info.size(), tail.size());
  EXPECT_EQ(r.info.substr(r.info.size() - tail.size()), tail) << r.info;
  // The 0 is curl's own code: the transfer worked, and only the HTTP status made it a failure.
  EXPECT_TRUE(log.contains("failed to curl_easy_perform [0]/" + url));
  EXPECT_TRUE(log.contains("raw buffer:  length(7): missing"));

  EXPECT_FALSE(passes());
}

TEST_F(spot_check, RedirectsAreFollowed) {
  peersim::answer moved = peersim::text_answer(302, "");
  moved.headers.emplace_back("Location", "/elsewhere?x=1");
  answer_with(moved);
  EXPECT_TRUE(passes());
  const auto seen = peers.log();
  // One request gets the 302 and the second goes to the new target, whose answer is the one
  // judged.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/elsewhere?x=1");
}

TEST_F(spot_check, AFailedRequestLeavesItsTextAndFails) {
  peers.refuse("spot");
  const std::string text = spot_check_query();
  EXPECT_NE(text.find("SPOT-CHECK ERROR: code: {7}, {Couldn't connect to server}"), std::string::npos) << text;
  EXPECT_NE(text.find(url), std::string::npos) << text;
  EXPECT_TRUE(log.contains("failed to curl_easy_perform [7,Couldn't connect to server]" + url));
  EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_NETWORK] "));
  // The kept text is now the error text, so an earlier pass cannot survive a failed request.
  EXPECT_FALSE(spot_check_result());

  // The handle serves the next request.
  peers.accept("spot");
  EXPECT_TRUE(passes());
}

TEST_F(spot_check, AnOversizedAnswerFailsAsAWriteError) {
  // The body is valid JSON with "OK" and 2 << 20 = 2097152 bytes of padding, so only its size can
  // make it fail. Curl reports 23 when the receiving callback does not take all the data.
  answer_with(peersim::text_answer(200, R"({"result":"OK","pad":")" + std::string(2 << 20, 'x') + "\"}"));
  const std::string text = spot_check_query();
  EXPECT_NE(text.find("SPOT-CHECK ERROR: code: {23}, {"), std::string::npos) << text.substr(0, 200);
  EXPECT_FALSE(spot_check_result());
}

TEST_F(spot_check, NoHandleFailsWithoutARequest) {
  spot_check_uninit();
  const std::string text = spot_check_query();
  EXPECT_NE(text.find("SPOT-CHECK ERROR: curl == 0"), std::string::npos) << text;
  EXPECT_NE(text.find(url), std::string::npos) << text;
  EXPECT_FALSE(spot_check_result());
  EXPECT_TRUE(peers.log().empty());
  // The missing handle is noticed before the query is logged, so the log never claims a request
  // that was not sent.
  EXPECT_FALSE(log.contains("SPOT-CHECK query: "));
}

// Real time: the transfer's limit is 5 s.
TEST_F(spot_check, AnAnswerAfterSixSecondsFails) {
  peersim::answer late = peersim::text_answer(200, R"({"result":"OK"})");
  // The body would pass if it arrived; one second beyond the limit is what fails it.
  late.delay = 6s;
  answer_with(late);
  const std::string text = spot_check_query();
  EXPECT_NE(text.find("SPOT-CHECK ERROR: code: {28}, {Timeout was reached}"), std::string::npos) << text;
  EXPECT_FALSE(spot_check_result());
}

TEST_F(spot_check, ReleaseWaitsForTheRunningRequest) {
  peersim::answer slow = peersim::text_answer(200, R"({"result":"OK"})");
  slow.delay = 1s;
  answer_with(slow);
  std::string answered;
  std::thread asking([&] { answered = spot_check_query(); });
  // Once the server has logged the request, the transfer is under way and the one-second delay
  // keeps it running while the release is called.
  ASSERT_TRUE(eventually([&] { return !peers.log().empty(); }));
  spot_check_uninit();
  // The request had its answer before the handle went.
  EXPECT_GE(peers.log().front().done_us, 0);
  // The join must come before `answered` is read, since the other thread writes it without a lock.
  asking.join();
  EXPECT_EQ(answered, R"({"result":"OK"})");
  EXPECT_NE(spot_check_query().find("SPOT-CHECK ERROR: curl == 0"), std::string::npos);
}

TEST_F(spot_check, InitUninitInitServesAgain) {
  EXPECT_TRUE(passes());
  spot_check_uninit();
  EXPECT_FALSE(passes());
  spot_check_init();
  spot_check_init();  // a second init replaces the handle
  EXPECT_TRUE(passes());
}

TEST_F(spot_check, SeveralThreadsShareTheHandle) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // An exception leaving a thread's function would end the whole process, so it is counted
        // as a failure instead.
        try {
          if (spot_check_http_get().body != R"({"result":"OK"})") ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 10 requests make 40, so no request was lost or sent twice.
  EXPECT_EQ(peers.log().size(), 40u);
}

}  // namespace
