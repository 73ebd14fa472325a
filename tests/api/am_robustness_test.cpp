/*
 * Drives a live server on a loopback port with malformed, oversized, pipelined, randomly mutated
 * and idle traffic, and checks what each connection gets back and that other peers are still
 * served. The common fixture registers the routes and limits and then starts the server; its body
 * route counts aborted and completed uploads in two atomics, which the handlers write on the
 * server's thread and the tests poll from their own. Long-lived WebSocket clients act as
 * witnesses: a marker broadcast must still reach them after the bad input. A derived fixture
 * shortens the WebSocket idle time too, for the tests about silent peers.
 */
#include <random>
#include <thread>

#include "api_fixture.h"

namespace {

using namespace std::chrono_literals;
using api_test::http_client;
using api_test::ws_client;

// An HTTP idle time short enough for a test; the limits as the program has them.
class AmRobustness : public api_fixture {
 protected:
  std::atomic<int> aborts{0};
  std::atomic<int> lasts{0};

  void SetUp() override {
    // The callbacks outlive this handler's call, so they capture res by value and reply only once
    // the last piece has come. A body that breaks off raises aborts and leaves lasts alone, which
    // lets a test tell the two endings apart.
    auto take_body = [this](am_response* res, am_request*) {
      res->on_aborted([this] { ++aborts; });
      res->on_data([this, res](std::string_view, bool last) {
        if (!last) return;
        ++lasts;
        mg_reply_json(res, "{}");
      });
    };
    route("/body", std::nullopt, take_body);
    route("/big", [](am_response* res, am_request*) { mg_reply_json(res, std::string(1024 * 1024, 'b')); });
    route("/hold", [](am_response* res, am_request*) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // twice the idle times
      mg_reply_json(res, "{\"held\":1}");
    });
    settings.http_idle = 600ms;
    // A WebSocket client reading its way through a backlog answers pings late on a slow
    // machine: only the tests about idleness shorten the WebSocket idle time.
    settings.ws_idle = short_ws_idle ? 600ms : std::chrono::minutes(2);
    // Must come last: start() hands the settings over before it launches the server, so a limit
    // changed after this line would not be part of what that server was started with.
    start();
  }

  bool short_ws_idle = false;

  // After each bad input the server still greets and still broadcasts.
  void expect_still_serving(ws_client& watcher) {
    EXPECT_TRUE(greets());
    EXPECT_TRUE(hears_broadcast(watcher));
  }
};

class AmIdle : public AmRobustness {
 protected:
  // Set in the constructor because SetUp() reads the flag; gtest calls SetUp() before the test
  // body, so setting it there would be too late.
  AmIdle() { short_ws_idle = true; }
};

TEST_F(AmRobustness, BadInputGetsAStatusOrACloseAndOthersAreStillServed) {
  // One watcher lives through all the rows, so a row that harmed existing connections shows up
  // even if new ones still work.
  ws_client watcher(port, {.deflate = true});
  struct row {
    std::string name;
    std::string bytes;
    std::string status;  // empty: a close without a status is as good
  };
  const std::string big_header = "GET /hello HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'h') + "\r\n\r\n";
  const std::vector<row> rows = {
      {"garbage", "\x01\x02garbage\xff\r\n\r\n", "400"},
      {"no version", "GET /hello\r\n\r\n", "400"},
      {"version 9.9", "GET /hello HTTP/9.9\r\n\r\n", "400"},
      {"bad chunk size", "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "400"},
      {"length and chunked",
       "POST /body HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
      {"negative length", "POST /body HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "400"},
      {"20-digit length", "POST /body HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "400"},
      {"17 KiB header", big_header, "431"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = exchange(r.bytes);
    if (!text.empty()) {
      // Twelve characters are "HTTP/1.1 " (nine) plus the three-digit code, so the reason phrase
      // is not compared.
      EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 " + r.status);
    }
    // The counter is not reset between rows, so it must stay at zero through the whole table.
    EXPECT_EQ(lasts.load(), 0);  // no handler saw a broken body as whole
    expect_still_serving(watcher);
  }
}

TEST_F(AmRobustness, ABodyOverTheLimitGets413AndTheRoutesAbort) {
  ws_client watcher(port);
  // One byte past the limit, the smallest body that has to be refused.
  const size_t over = settings.body_limit + 1;
  std::string chunked = "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Splits the same oversized body into 64 KiB chunks, the last holding the remainder. A full
  // chunk of 65536 bytes gets the size line "10000", since chunk sizes are hexadecimal. No length
  // is announced, so the server can only find the excess by counting.
  for (size_t sent = 0; sent < over; sent += 65536) {
    const size_t n = std::min<size_t>(65536, over - sent);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + std::string(n, 'c') + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::vector<std::string> requests = {
      "POST /body HTTP/1.1\r\nContent-Length: " + std::to_string(over) + "\r\n\r\n" + std::string(over, 'l'), chunked};
  int expected_aborts = 0;
  for (const auto& request : requests) {
    // Only the first 60 characters go into the trace; the request itself is larger than the body
    // limit.
    SCOPED_TRACE(request.substr(0, 60));
    std::string text = exchange(request);
    EXPECT_EQ(take_reply(text).status_line, "HTTP/1.1 413 Payload Too Large");
    ++expected_aborts;
    // The abort is counted on the server's thread and may trail the reply, hence the polling. The
    // count runs on across both requests: 1 after the first, 2 after the second.
    EXPECT_TRUE(eventually([&] { return aborts == expected_aborts; }));
    EXPECT_EQ(lasts.load(), 0);
    expect_still_serving(watcher);
  }
}

TEST_F(AmRobustness, ManyClientsAndAbruptEndsLeaveTheServerWhole) {
  std::vector<std::unique_ptr<ws_client>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<ws_client>(port));
  am_broadcast("to all");
  for (auto& c : clients) {
    auto heard = c->receive();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->text, "to all");
  }
  std::thread publisher([] {
    for (int i = 0; i < 200; ++i) am_broadcast(std::string(4096, 's'));
  });
  // Resets clients 0 to 99 while the publisher is still broadcasting, so connections vanish with
  // messages on their way to them. Clients 100 to 199 stay, which is why number 150 is the witness
  // at the end.
  for (int i = 0; i < 100; ++i) clients[i]->reset();
  publisher.join();
  {
    loopback_connection leaving(port);  // leaves during a 1 MiB reply
    leaving.send("GET /big HTTP/1.1\r\n\r\n");
    // Waits for some of the reply before the reset; otherwise the connection might end before the
    // server had begun to send.
    leaving.receive_once();
    leaving.reset();
  }
  EXPECT_TRUE(greets());
  EXPECT_TRUE(hears_broadcast(*clients[150]));
}

TEST_F(AmRobustness, PipelinedRequestsAreAnsweredInOrder) {
  loopback_connection c(port);
  std::string requests;
  // Even positions ask for a missing path and odd ones for /hello, so 404 and 200 must alternate
  // and a swapped pair of neighbours is noticed.
  for (int i = 0; i < 49; ++i) requests += (i % 2 ? "GET /hello HTTP/1.1\r\n\r\n" : "GET /missing" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  // The fiftieth request asks for the close that ends c.read().
  requests += "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";
  c.send(requests);
  std::string text = c.read();
  for (int i = 0; i < 50; ++i) {
    const raw_reply r = take_reply(text);
    EXPECT_EQ(r.status_line, i % 2 || i == 49 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") << i;
  }
  // Nothing may be left after fifty replies, which rules out an extra one.
  EXPECT_EQ(text, "");
}

TEST_F(AmRobustness, MutatedRequestsGetAStatusOrACloseWithinTheIdleTime) {
  const unsigned seed = 5501;
  // A fixed seed makes std::mt19937 give the same sequence on each run. Its state carries over
  // between cases, so replaying case n means generating the ones before it as well.
  std::mt19937 random(seed);
  const std::vector<std::string> seeds = {
      "GET /hello?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"};
  for (int n = 0; n < 10000; ++n) {
    std::string bytes = seeds[n % 2];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Drawn anew for each edit, because an earlier erase or insert may have changed the length.
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<char>(random() % 256); break;
        case 1: bytes.erase(at, 1 + random() % 3); break;
        default: bytes.insert(at, 1, static_cast<char>(random() % 256)); break;
      }
      if (bytes.empty()) bytes = "x";
    }
    loopback_connection c(port);
    c.send(bytes);
    // Most cases end their sending, so a cut request ends at once; the others wait out the
    // server's idle time.
    if (n % 500 != 0) ::shutdown(c.fd(), SHUT_WR);
    // Either a status line or the server's close; the read's own bound catches a hang.
    const std::string text = c.read("\r\n");
    ASSERT_TRUE(text.empty() || text.rfind("HTTP/1.1 ", 0) == 0) << "seed " << seed << " case " << n;
    // An empty text could also come from a read that ran out of time, so the close has to be
    // confirmed.
    if (text.empty()) {
      ASSERT_TRUE(c.peer_closed()) << "seed " << seed << " case " << n;
    }
  }
  EXPECT_TRUE(greets());
}

TEST_F(AmIdle, IdlePeersAreClosedAndActiveOnesKept) {
  ws_client answering(port);
  loopback_connection silent_ws(port);
  // A handshake written by hand on a raw connection: nothing here answers the server's pings,
  // unlike the ws_client above.
  silent_ws.send(
      "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_NE(silent_ws.read("\r\n\r\n").find("101"), std::string::npos);
  http_client idle_keep_alive(port);
  ASSERT_EQ(idle_keep_alive.request("GET", "/hello").status, 200);
  loopback_connection trickle(port);
  std::atomic<bool> trickling{true};
  // Sends a header line every 100 ms, well inside the 600 ms idle time, but does not complete the
  // request. The server must close it all the same, so arriving bytes alone must not extend the
  // deadline. The loop is bounded at 40 lines, about 4 seconds.
  std::thread trickler([&] {
    for (int i = 0; i < 40 && trickling; ++i) {
      trickle.send(i == 0 ? "GET /hello HTTP/1.1\r\n" : "X: y\r\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  loopback_connection stalled_body(port);
  // Three of ten announced bytes: the body route has begun but cannot see its last piece, so it
  // must end in an abort.
  stalled_body.send("POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");

  EXPECT_TRUE(silent_ws.peer_closed());
  EXPECT_TRUE(trickle.peer_closed());
  // Ends the loop early; without it the join could wait for the remaining lines.
  trickling = false;
  trickler.join();
  EXPECT_TRUE(stalled_body.peer_closed());
  EXPECT_TRUE(eventually([&] { return aborts == 1; }));
  EXPECT_EQ(stalled_body.text(), "");  // an abort, no reply
  EXPECT_FALSE(idle_keep_alive.request("GET", "/hello").ok);
  // The client that answers pings has outlived several idle periods.
  EXPECT_FALSE(answering.closed());
  EXPECT_TRUE(hears_broadcast(answering));
}

TEST_F(AmIdle, TrafficThatArrivedWhileAHandlerHeldTheThreadIsServed) {
  ws_client a(port), b(port);
  http_client waiting(port);
  ASSERT_EQ(waiting.request("GET", "/hello").status, 200);
  // The request blocks until the 1200 ms hold is over, so it needs a thread of its own while the
  // test sends more traffic.
  std::thread holder([&] { EXPECT_EQ(api_test::http_request(port, "GET", "/hold").body, "{\"held\":1}"); });
  std::this_thread::sleep_for(200ms);  // the hold has begun
  ASSERT_TRUE(a.send("sent meanwhile"));
  // About 1000 ms of the hold remain here, longer than the 600 ms idle time. The server must
  // therefore look at what has arrived before it judges these connections idle.
  const auto reply = waiting.request("GET", "/hello");  // sent while held, answered after
  holder.join();
  EXPECT_EQ(reply.body, "Hello World!");
  auto heard = b.receive();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, "sent meanwhile");
  EXPECT_FALSE(a.closed());
  EXPECT_TRUE(hears_broadcast(a));
  EXPECT_EQ(waiting.request("GET", "/hello").status, 200);
}

}  // namespace
