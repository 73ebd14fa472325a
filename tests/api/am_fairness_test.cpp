#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "api_fixture.h"

namespace {

using namespace std::chrono_literals;

// Routes that note, in the order the server thread runs them, which one ran; "/gate" holds the
// server thread until the test has put its other requests on the wire.
class AmFairness : public api_fixture {
 protected:
  void SetUp() override {
    auto noted = [this](const char* name) {
      return [this, name](am_response* res, am_request*) {
        note(name);
        mg_reply_json(res, "{}");
      };
    };
    route("/gate", [this](am_response* res, am_request*) {
      note("gate");
      held = true;
      EXPECT_TRUE(eventually([this] { return released.load(); }, 10s));
      mg_reply_json(res, "{}");
    });
    route("/a", noted("a"));
    route("/b", noted("b"));
    route("/n", noted("n"));
    route("/big", [this](am_response* res, am_request*) {
      ++bigs;
      mg_reply_json(res, std::string(1024 * 1024, 'b'));
    });
    start();
  }

  void note(const char* name) {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(name);
  }

  // Whether everything sent on the connection has reached the server's side of it (the
  // peer has acknowledged every byte), so the server's loop finds it ready at its next look.
  static bool delivered(const loopback_connection& c) {
    int unacknowledged = -1;
    return ::ioctl(c.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }

  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::atomic<int> bigs{0};
  std::mutex order_mutex;
  std::vector<std::string> order;
};

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(AmFairness, PipelinedRequestsTakeTurnsWithOtherConnectionsAndNewClients) {
  constexpr int pipelined = 20;
  constexpr int newcomers = 8;
  loopback_connection kept(port);
  kept.send("GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_NE(kept.read("Hello World!").find("Hello World!"), std::string::npos);

  loopback_connection pipelining(port);
  std::string burst = "GET /gate HTTP/1.1\r\n\r\n";
  for (int i = 0; i < pipelined; ++i) burst += "GET /a HTTP/1.1\r\n\r\n";
  burst += "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";
  pipelining.send(burst);
  ASSERT_TRUE(eventually([&] { return held.load(); }));

  // While the gate holds the server: a request on the kept connection, and new clients waiting
  // to be accepted, each with its request sent.
  kept.send("GET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::vector<std::unique_ptr<loopback_connection>> fresh;
  for (int i = 0; i < newcomers; ++i) {
    fresh.push_back(std::make_unique<loopback_connection>(port));
    ASSERT_TRUE(fresh.back()->connected());
    fresh.back()->send("GET /n HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(eventually([&] {
    if (!delivered(kept)) return false;
    for (const auto& c : fresh)
      if (!delivered(*c)) return false;
    return true;
  }));
  released = true;

  const std::string pipelined_replies = pipelining.read();
  EXPECT_EQ(occurrences(pipelined_replies, "HTTP/1.1 200 OK\r\n"), pipelined + 2);
  EXPECT_EQ(occurrences(kept.read(), "HTTP/1.1 200 OK\r\n"), 2);
  for (const auto& c : fresh) EXPECT_EQ(occurrences(c->read(), "HTTP/1.1 200 OK\r\n"), 1);

  // Every other request that was waiting is served before the pipelining connection has had
  // more than a few turns.
  std::lock_guard<std::mutex> lock(order_mutex);
  ASSERT_EQ(order.size(), 1u + pipelined + 1 + newcomers);
  EXPECT_EQ(order.front(), "gate");
  std::size_t last_other = 0;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] != "a" && order[i] != "gate") last_other = i;
  const auto turns_before = std::count(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(last_other), "a");
  EXPECT_LE(turns_before, 3) << testing::PrintToString(order);
}

TEST_F(AmFairness, AClientThatDoesNotReadItsRepliesIsServedNoFurtherUntilItDoes) {
  constexpr int requests = 64;
  loopback_connection greedy(port);
  std::string burst;
  for (int i = 1; i < requests; ++i) burst += "GET /big HTTP/1.1\r\n\r\n";
  burst += "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n";
  greedy.send(burst);
  ASSERT_TRUE(eventually([&] { return bigs > 0; }));
  // Others are served meanwhile; the replies the client has not taken are only what the
  // connection's buffers hold, a few MiB, not 64 MiB held by the server.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(greets());
  EXPECT_LT(bigs.load(), requests / 2);
  // Once it reads, it gets every reply, in full.
  const std::string text = greedy.read();
  EXPECT_EQ(occurrences(text, "HTTP/1.1 200 OK\r\n"), requests);
  EXPECT_EQ(bigs.load(), requests);
}

}  // namespace
