#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api_fixture.h"
#include "run/brave_publisher.h"

namespace {

using namespace std::chrono_literals;
using api_test::http_client;
using api_test::ws_client;

class AmLifecycle : public api_fixture {};

TEST_F(AmLifecycle, StopLeavesOpenConnectionsServedUntilTheLastEnds) {
  start();
  EXPECT_TRUE(log.contains("Serving / over HTTP a " + std::to_string(port) + "\n"));
  auto ws = std::make_unique<ws_client>(port);
  http_client keep_alive(port);
  ASSERT_EQ(keep_alive.request("GET", "/hello").status, 200);

  std::thread([] { am_stop_http_server(); }).join();
  EXPECT_TRUE(eventually([&] { return !loopback_connection(port).connected(); }));
  EXPECT_TRUE(hears_broadcast(*ws));
  EXPECT_EQ(keep_alive.request("GET", "/hello").body, "Hello World!");
  EXPECT_FALSE(log.contains("am server detached;"));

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
    log.clear();
    am_stop_http_server();
    EXPECT_TRUE(eventually([&] { return log.contains("am server detached;"); }));
    EXPECT_FALSE(loopback_connection(port).connected());
  }
}

TEST_F(AmLifecycle, ATakenPortEndsTheServerAtOnceAndBroadcastsSendNothing) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  settings.port = ntohs(addr.sin_port);
  am_settings_set(settings);

  am_start_http_server();
  EXPECT_TRUE(eventually([&] { return log.contains("am server detached;"); }));
  EXPECT_FALSE(log.contains("Serving "));
  am_broadcast("nothing");
  am_stop_http_server();
  ::close(blocker);
}

TEST_F(AmLifecycle, ASecondStartWhileServingWarnsAndRunsOneServer) {
  start();
  am_start_http_server();
  EXPECT_TRUE(log.contains("am server is running already"));
  EXPECT_EQ(am_server_threads(), 1u);
  EXPECT_TRUE(greets());
}

TEST_F(AmLifecycle, AStartWhileTheOldServerDrainsServesAgainAndTheOldOneEndsWithItsClient) {
  start();
  const uint16_t old_port = port;
  auto old_client = std::make_unique<ws_client>(old_port);
  am_stop_http_server();
  EXPECT_TRUE(eventually([&] { return !loopback_connection(old_port).connected(); }));

  settings.port = old_port;  // the same port, taken over by the new server
  start();
  EXPECT_EQ(port, old_port);
  EXPECT_TRUE(greets());
  EXPECT_EQ(am_server_threads(), 2u);
  ws_client new_client(port);
  EXPECT_TRUE(hears_broadcast(new_client));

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
  std::thread([&] { brave_publish(start_event); }).join();
  auto heard = client.receive();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, "{\"action\":\"brave_start\"}");
}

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
    am_broadcast("new");
    auto heard = client.receive();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->text, "new");
  }
  am_servers_end();
}

}  // namespace
