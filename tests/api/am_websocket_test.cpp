#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "core/io_service.h"
#include "device/ka_device.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using api_test::ws_client;

class AmWebSocket : public api_fixture {
 protected:
  void SetUp() override {
    route("/api/route", [](am_response* res, am_request*) { mg_reply_json(res, "{}"); });
    settings.ws_idle = std::chrono::minutes(2);  // a stalled reader is judged by its queue here, not by idleness
    start();
  }
};

TEST_F(AmWebSocket, AnUpgradeOnAnyPathSubscribesAndMessagesReachTheOthersOnly) {
  ws_client a(port, {.path = "/hello"}), b(port, {.path = "/api/route"}), c(port, {.path = "/x"});
  ASSERT_TRUE(a.connected() && b.connected() && c.connected());
  ASSERT_TRUE(a.send("hi"));
  for (ws_client* other : {&b, &c}) {
    auto heard = other->receive();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->text, "hi");
    EXPECT_FALSE(heard->binary);
  }
  am_broadcast("after-hi");
  auto next = a.receive();  // the sender's next message is the broadcast, not its own
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "after-hi");

  ASSERT_TRUE(b.send(std::string("\x01\x02\x00", 3), true));
  auto binary = a.receive();
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->text, std::string("\x01\x02\x00", 3));
}

// A client may send its first frames right behind the upgrade request, before the answer.
TEST_F(AmWebSocket, FramesSentWithTheUpgradeRequestAreRelayed) {
  ws_client listener(port);
  ASSERT_TRUE(listener.connected());
  // Client frames are masked; a zero mask leaves the payload as it is.
  auto frame = [](const std::string& text) { return std::string("\x81") + char(0x80 | text.size()) + std::string(4, '\0') + text; };
  loopback_connection eager(port);
  eager.send(
      "GET /x HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
      frame("early one") + frame("early two"));
  for (const char* expected : {"early one", "early two"}) {
    auto heard = listener.receive();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->text, expected);
  }
  EXPECT_NE(eager.read("\r\n\r\n").find("101"), std::string::npos);
  eager.send(frame("later"));
  auto later = listener.receive();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->text, "later");
}

TEST_F(AmWebSocket, CompressedClientsGetTheSameMessages) {
  ws_client plain(port), deflating(port, {.deflate = true});
  const std::string big(8000, 'z');
  ASSERT_TRUE(plain.send(big));
  auto relayed = deflating.receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->text, big);
  ASSERT_TRUE(deflating.send(big + "!"));
  auto back = plain.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, big + "!");
  EXPECT_TRUE(hears_broadcast(deflating));
}

TEST_F(AmWebSocket, AMessageOverTheLimitClosesOnlyItsSender) {
  ws_client a(port), b(port);
  const std::string most(16384, 'm');
  ASSERT_TRUE(a.send(most));
  auto heard = b.receive();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text.size(), 16384u);
  log.clear();
  a.send(most + "x");
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(eventually([&] { return log.contains("close"); }));
  EXPECT_FALSE(b.receive(200ms));  // nothing of it relayed
  EXPECT_TRUE(hears_broadcast(b));
}

TEST_F(AmWebSocket, ClosedownClosesTheListenSocketAndTheSenderButNotTheOthers) {
  ws_client a(port), b(port);
  log.clear();
  ASSERT_TRUE(a.send("closedown"));
  EXPECT_TRUE(a.wait_closed());
  EXPECT_FALSE(a.closed_by_frame());  // the TCP connection itself, no close frame
  EXPECT_FALSE(loopback_connection(port).connected());
  EXPECT_TRUE(hears_broadcast(b));  // and "closedown" never reached it
  am_stop_http_server();
  ws_client c(port);
  EXPECT_FALSE(c.connected());
  EXPECT_TRUE(hears_broadcast(b));
  EXPECT_FALSE(b.closed());
}

TEST_F(AmWebSocket, WordsLikeClosedownAreRelayedAndCloseNothing) {
  ws_client a(port), b(port);
  for (const std::string word : {"Closedown", "closedown ", "xclosedown"}) {
    ASSERT_TRUE(a.send(word));
    auto heard = b.receive();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->text, word);
  }
  EXPECT_FALSE(a.closed());
  EXPECT_TRUE(greets());
}

TEST_F(AmWebSocket, BroadcastsFromSeveralThreadsKeepEachThreadsOrder) {
  ws_client client(port);
  constexpr int threads = 4, each = 1000;
  std::vector<std::thread> publishers;
  for (int t = 0; t < threads; ++t)
    publishers.emplace_back([t] {
      for (int i = 0; i < each; ++i) {
        Json::Value message;
        message["t"] = t;
        message["i"] = i;
        am_broadcast_jv(message);
      }
    });
  for (auto& p : publishers) p.join();
  std::vector<int> next(threads, 0);
  for (int n = 0; n < threads * each; ++n) {
    auto heard = client.receive();
    ASSERT_TRUE(heard) << "after " << n;
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(heard->text, v));
    const int t = v["t"].asInt();
    ASSERT_EQ(v["i"].asInt(), next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST_F(AmWebSocket, AStalledReaderIsHeldToItsQueueLimitWhileTheOthersGetEverything) {
  am_ws_peak_reset();
  ws_client stalled(port, {.stalled = true, .receive_buffer = 4096});
  ws_client reader(port);
  ASSERT_TRUE(stalled.connected() && reader.connected());
  const std::string payload(16 * 1024, 'p');
  // 8 MiB: well over what the system's socket buffers hold besides the queue. Published in
  // batches the reader takes before the next, so that only the stalled client falls behind
  // however slow the machine.
  constexpr int count = 8 * 64, batch = 16;
  for (int first = 0; first < count; first += batch) {
    for (int i = first; i < first + batch; ++i) am_broadcast(std::to_string(i) + ":" + payload);
    for (int i = first; i < first + batch; ++i) {
      auto heard = reader.receive();
      ASSERT_TRUE(heard) << i;
      ASSERT_EQ(heard->text.substr(0, heard->text.find(':')), std::to_string(i));
    }
  }
  EXPECT_LE(am_ws_peak_queued(), settings.ws_queue_limit);
  EXPECT_GT(am_ws_peak_queued(), settings.ws_queue_limit / 2);  // it did fall behind

  stalled.resume();
  int last = -1, got = 0;
  while (auto heard = stalled.receive(1s)) {
    const int i = std::stoi(heard->text.substr(0, heard->text.find(':')));
    EXPECT_GT(i, last);
    last = i;
    ++got;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, count);
  EXPECT_FALSE(stalled.closed());
  EXPECT_TRUE(hears_broadcast(stalled));
}

TEST_F(AmWebSocket, ContactEventsGoOutOnceHoweverOftenTheyAreRegistered) {
  ws_client client(port);
  am_register_signals();
  am_register_signals();
  io_service_start();
  // As the device raises them: each on the shared I/O service, the end after the begin; then a
  // last message of the test's own, after which nothing of theirs can come.
  for (auto* signal : {&sig_contact_begin, &sig_contact_end}) {
    std::promise<void> raised;
    boost::asio::post(io_service(), [signal, &raised] {
      (*signal)();
      raised.set_value();
    });
    ASSERT_TRUE(ready_within(raised.get_future()));
  }
  am_broadcast("last");
  std::vector<std::string> heard;
  while (heard.empty() || heard.back() != "last") {
    auto m = client.receive();
    ASSERT_TRUE(m);
    heard.push_back(m->text);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"{\"action\":\"contact_begin\"}", "{\"action\":\"contact_end\"}", "last"}));
  io_service_stop();
  io_service_thread_join();
}

}  // namespace
