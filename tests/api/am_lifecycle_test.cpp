/*
 * Checks how the server starts, stops, drains and reports an address it cannot use. A stop closes
 * the listening port but leaves open connections served, and the log line "am server detached;"
 * marks the server's end, so the tests wait for these signs instead of expecting them as soon as a
 * call returns. Closing to requests is a separate step: HTTP connections end while WebSocket
 * clients still hear broadcasts, until the server itself is ended. Several tests clear the log
 * first, so that a line from an earlier server cannot satisfy a later wait.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "api_fixture.h"
#include "core/message_box.h"
#include "support/free_port.h"
#include "support/gate.h"
#include "run/brave_publisher.h"

namespace {

using namespace std::chrono_literals;
using api_test::http_client;
using api_test::ws_client;

class AmLifecycle : public api_fixture {};

TEST_F(AmLifecycle, StopLeavesOpenConnectionsServedUntilTheLastEnds) {
  start();
  // The doubled backslash is meant: the log record holds a backslash and an n where the message
  // has a line break.
  EXPECT_TRUE(log.contains("Serving / over HTTP a " + std::to_string(port) + "\\n"));
  auto ws = std::make_unique<ws_client>(port);
  http_client keep_alive(port);
  ASSERT_EQ(keep_alive.request("GET", "/hello").status, 200);

  // Called from a thread of its own. The join only shows that the call returned; that the port no
  // longer takes clients is waited for separately.
  std::thread([] { am_stop_http_server(); }).join();
  EXPECT_TRUE(eventually([&] { return !loopback_connection(port).connected(); }));
  EXPECT_TRUE(hears_broadcast(*ws));
  // New connections are refused by now, so this reply can only come over the connection opened
  // before the stop.
  EXPECT_EQ(keep_alive.request("GET", "/hello").body, "Hello World!");
  EXPECT_FALSE(log.contains("am server detached;"));

  // The two remaining clients leave, one by asking for a close and one by being destroyed. The
  // server may end only after both.
  keep_alive.request("GET", "/hello", "", {{"Connection", "close"}});
  ws.reset();
  EXPECT_TRUE(eventually([&] { return log.contains("am server detached;"); }));
  am_broadcast("to nobody");  // no server: nothing, no failure
}

TEST_F(AmLifecycle, StartStopStartInOneProcess) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start();
    EXPECT_TRUE(greets());
    // Drops this round's start lines and anything older; otherwise the second round could match
    // the detached line of the first.
    log.clear();
    am_stop_http_server();
    EXPECT_TRUE(eventually([&] { return log.contains("am server detached;"); }));
    EXPECT_FALSE(loopback_connection(port).connected());
  }
}

TEST_F(AmLifecycle, ATakenPortEndsTheServerAtOnceAndBroadcastsSendNothing) {
  const held_tcp_port blocker;
  ASSERT_TRUE(blocker.held());
  settings.port = blocker.port();
  am_settings_set(settings);

  am_start_http_server();
  // No stop was called: a server that gets no port ends by itself.
  EXPECT_TRUE(eventually([&] { return log.contains("am server detached;"); }));
  EXPECT_FALSE(log.contains("Serving "));
  am_broadcast("nothing");
  am_stop_http_server();
}

TEST(AmListenAddress, ConfigurationTextsGiveTheAddressAndPortOrAreRefused) {
  // Refused rows give only the first two members. The others are zero or null and are never read,
  // because the loop goes on to the next row first.
  struct text_case {
    const char* text;
    bool taken;
    const char* address;
    uint16_t port;
    const char* shown;
  };
  const text_case cases[] = {
      {"0.0.0.0:8081", true, "", 8081, "0.0.0.0:8081"},
      {":8082", true, "", 8082, "0.0.0.0:8082"},
      {"127.0.0.1:0", true, "127.0.0.1", 0, "127.0.0.1:0"},
      {"[::1]:65535", true, "::1", 65535, "[::1]:65535"},
      {"[::]:80", true, "::", 80, "[::]:80"},
      {"localhost:9000", false},
      {"1.2.3:80", false},
      {"", false},
      {"8081", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:-1", false},
      {"::1:8081", false},
      {"[::1]8081", false},
      {"[]:8081", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    am_settings settings;
    // Marker values that no row produces, to show that a refused text changes neither the address
    // nor the port.
    settings.address = "kept";
    settings.port = 1;
    EXPECT_EQ(am_settings_listen_on(settings, c.text), c.taken);
    if (!c.taken) {
      EXPECT_EQ(settings.address, "kept");
      EXPECT_EQ(settings.port, 1);
      continue;
    }
    EXPECT_EQ(settings.address, c.address);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(am_settings_listen_text(settings), c.shown);
  }
}

// "0.0.0.0" listens on every interface, IPv6 too where the system has it.
TEST_F(AmLifecycle, AllInterfacesAnswerOnIpv4AndIpv6Loopback) {
  am_start_http_server_at("0.0.0.0:0");
  ASSERT_TRUE(eventually([&] { return log.contains("Serving "); }));
  // Port 0 lets the system choose, so the real port can be asked for only once the server is
  // serving.
  port = am_bound_port();
  EXPECT_TRUE(greets());
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // Binding to ::1 finds out whether the system has an IPv6 loopback at all; where it has none,
  // the test is skipped rather than failed.
  if (v6 < 0 || ::bind(v6, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    if (v6 >= 0) ::close(v6);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The same structure now names the server. Its port was 0 for the bind, which left the client's
  // own port to the system.
  loopback.sin6_port = htons(port);
  EXPECT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0) << std::strerror(errno);
  ::close(v6);
}

// An address the server cannot listen on is told on stderr (headless, that line is the box) and
// in the log, with the address and the reason; no server runs.
TEST_F(AmLifecycle, AnAddressThatCannotBeBoundIsToldWithItsReason) {
  const held_tcp_port blocker;
  ASSERT_TRUE(blocker.held());
  const std::string taken = "127.0.0.1:" + std::to_string(blocker.port());

  struct failure_case {
    std::string address;
    std::string message;
  };
  const failure_case cases[] = {
      {taken, "The API cannot listen on " + taken + ": Address already in use."},
      {"192.0.2.1:8081", "The API cannot listen on 192.0.2.1:8081: Cannot assign requested address."},
      {"localhost:8081", "The API cannot listen on localhost:8081: not an address and port (such as 127.0.0.1:8081)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    log.clear();
    testing::internal::CaptureStderr();
    am_start_http_server_at(c.address);
    const bool told = eventually([&] { return log.contains("API not started: " + c.message); });
    am_servers_end();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(told);
    EXPECT_NE(err.find("API not started: " + c.message), std::string::npos) << err;
    EXPECT_FALSE(log.contains("Serving "));
  }
}

// With a display the box goes to its presenter; stderr and the log still have the line.
TEST_F(AmLifecycle, ABoxOnADisplayIsAlsoToldOnStderrAndInTheLog) {
  std::vector<std::string> boxes;
  std::mutex boxes_mutex;
  // The presenter holds references to this test's locals, and the mutex lets it be called from
  // another thread.
  message_box_set_presenter([&](const std::string& title, const std::string& text) {
    std::lock_guard lock(boxes_mutex);
    boxes.push_back(title + ": " + text);
  });
  testing::internal::CaptureStderr();
  am_start_http_server_at("nonsense");
  const std::string err = testing::internal::GetCapturedStderr();
  // Takes the presenter away before the locals it refers to go out of scope.
  message_box_set_presenter({});
  const std::string line =
      "API not started: The API cannot listen on nonsense: not an address and port (such as 127.0.0.1:8081).";
  // Compares the whole list, so a second box for the same failure would be noticed too.
  EXPECT_EQ(boxes, std::vector<std::string>{line});
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_TRUE(log.contains(line));
}

TEST_F(AmLifecycle, ASecondStartWhileServingWarnsAndRunsOneServer) {
  start();
  am_start_http_server();
  EXPECT_TRUE(log.contains("am server is running already"));
  // The second call must add no thread beside the one that is serving.
  EXPECT_EQ(am_server_threads(), 1u);
  EXPECT_TRUE(greets());
}

TEST_F(AmLifecycle, AStartWhileTheOldServerDrainsServesAgainAndTheOldOneEndsWithItsClient) {
  start();
  const uint16_t old_port = port;
  auto old_client = std::make_unique<ws_client>(old_port);
  am_stop_http_server();
  // The new server wants the same port, so the old one must have let go of it first.
  EXPECT_TRUE(eventually([&] { return !loopback_connection(old_port).connected(); }));

  settings.port = old_port;  // the same port, taken over by the new server
  start();
  EXPECT_EQ(port, old_port);
  EXPECT_TRUE(greets());
  // The old server still runs for its one WebSocket client, next to the new one.
  EXPECT_EQ(am_server_threads(), 2u);
  ws_client new_client(port);
  EXPECT_TRUE(hears_broadcast(new_client));

  // Cleared just before the old client leaves, so the detached line found below belongs to that
  // departure.
  log.clear();
  old_client.reset();
  EXPECT_TRUE(eventually([&] { return log.contains("am server detached;"); }));
  EXPECT_TRUE(greets());
  EXPECT_TRUE(hears_broadcast(new_client));
}

TEST_F(AmLifecycle, TheRunsAnnouncementsReachTheClients) {
  start();
  ws_client client(port);
  Json::Value start_event;
  start_event["action"] = "brave_start";
  // Published from a thread that is neither the test's nor the server's, and joined before the
  // client listens for the text.
  std::thread([&] { brave_publish(start_event); }).join();
  auto heard = client.receive();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, "{\"action\":\"brave_start\"}");
}

// The quit's close: the handler running goes to its end and its reply out; after it no request
// is served, a body that comes later reaches no handler, and the WebSocket clients still hear
// the broadcasts until the server's end.
TEST_F(AmLifecycle, ClosingToRequestsLetsTheHandlerInProgressEndAndServesNothingAfter) {
  // These put the threads in a known order: the slow handler is inside, the slow handler may
  // leave, the posting handler has been called.
  gate entered, leave, post_entered;
  std::atomic<int> served{0};
  std::atomic<bool> body_taken{false}, post_aborted{false};
  route("/slow", [&](am_response* res, am_request*) {
    entered.open();
    // The bound keeps a failed test from holding the server's thread for good.
    leave.wait(std::chrono::seconds(60));
    mg_reply_json(res, "\"done\"");
  });
  route("/count", [&](am_response* res, am_request*) {
    ++served;
    mg_reply_json(res, "1");
  });
  route("/post", std::nullopt, [&](am_response* res, am_request*) {
    post_entered.open();
    res->on_data([&body_taken, res](std::string_view, bool last) {
      if (!last) return;
      body_taken = true;
      mg_reply_json(res, "1");
    });
    res->on_aborted([&post_aborted] { post_aborted = true; });
  });
  EXPECT_TRUE(am_close_http_requests()) << "no server: nothing to wait for";
  start();
  ws_client ws(port);
  http_client keep_alive(port);
  ASSERT_EQ(keep_alive.request("GET", "/count").status, 200);
  loopback_connection posting(port);
  // Sends 2 of the 4 announced bytes, so this request is still waiting for its body when the
  // server closes to requests.
  posting.send("POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nab");
  ASSERT_TRUE(post_entered.wait());

  auto slow = std::async(std::launch::async, [&] { return api_test::http_request(port, "GET", "/slow"); });
  ASSERT_TRUE(entered.wait());
  // The slow handler is held at its gate, so a wait of zero has to report failure and log why.
  EXPECT_FALSE(am_close_http_requests(std::chrono::milliseconds(0)));
  EXPECT_TRUE(log.contains("am server still inside a request"));
  // This call waits for the handler, so it needs its own thread while the test opens the gate.
  // Whether the gate opens before or after the call begins, the result is true.
  auto closing = std::async(std::launch::async, [] { return am_close_http_requests(); });
  leave.open();
  ASSERT_TRUE(ready_within(closing));
  EXPECT_TRUE(closing.get());
  ASSERT_TRUE(ready_within(slow));
  EXPECT_EQ(slow.get().body, "\"done\"");

  EXPECT_FALSE(loopback_connection(port).connected());
  EXPECT_FALSE(keep_alive.request("GET", "/count").ok);
  // These bytes would complete the body; the data handler must not see them, and the request
  // counts as aborted instead.
  posting.send("cd");
  EXPECT_TRUE(posting.peer_closed());
  // The one request counted is the one made before the close; the attempt after it never reached
  // the handler.
  EXPECT_EQ(served, 1);
  EXPECT_FALSE(body_taken);
  EXPECT_TRUE(post_aborted);
  EXPECT_TRUE(hears_broadcast(ws));
  EXPECT_FALSE(log.contains("am server detached;"));

  EXPECT_TRUE(am_end_http_server());
  EXPECT_TRUE(ws.wait_closed());
}

// Runs without the fixture, so it empties the shared route map, captures the log and ends the
// server itself.
TEST(AmWithoutServer, PublishersReturnAndALaterServerSendsNothingOld) {
  am_route_map.clear();
  am_broadcast("old text");
  Json::Value old_value;
  old_value["old"] = true;
  am_broadcast_jv(old_value);
  am_stop_http_server();

  log_capture log;
  am_settings s;
  s.port = 0;
  s.address = "127.0.0.1";
  am_settings_set(s);
  am_start_http_server();
  ASSERT_TRUE(eventually([&] { return log.contains("Serving "); }));
  {
    ws_client client(am_bound_port());
    // The first text the client hears must be this one. Had the earlier broadcasts been kept for a
    // later server, "old text" would come first.
    am_broadcast("new");
    auto heard = client.receive();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->text, "new");
  }
  am_servers_end();
}

}  // namespace
