// Scripts control the API server and broadcast on its WebSocket topic, from the script's
// thread and from another one, before and after the server stops listening.
#include <thread>

#include "api/lua_am.h"
#include "api_fixture.h"
#include "core/paths.h"
#include "support/lua_checks.h"
#include "support/test_env.h"

namespace {

using api_test::ws_client;

class lua_am_test : public api_fixture {
 protected:
  test_home home;
  void SetUp() override {
    paths_setup();
    lua_am_install();
    lua_init();
    lua_test::load_checks();
    start();
  }
  void TearDown() override { lua_uninit(); }
  // Scripts come from two threads in this test, and a Lua state can serve only one at a time, so
  // the lock is held for the whole run.
  void script(const std::string& text) {
    lua_lock lock;
    lua_test::run(text);
  }
};

}  // namespace

TEST_F(lua_am_test, broadcasts_reach_clients_until_the_server_is_gone) {
  ws_client client(port);
  ASSERT_TRUE(client.connected());
  script(R"lua(am_broadcast("hi"); am_broadcast_jv('{"a":1}'))lua");
  EXPECT_TRUE(client.receive_until("hi"));
  EXPECT_TRUE(client.receive_until(R"({"a":1})"));

  std::thread other([this] { script(R"lua(am_broadcast("from another thread"))lua"); });
  other.join();
  EXPECT_TRUE(client.receive_until("from another thread"));

  // A table and broken JSON text both raise errors, and the script goes on. The client that was
  // already connected still gets the text sent after the stop.
  script(R"lua(
    expect_error("bad argument #1 (JSON text expected, got table)", am_broadcast_jv, {a = 1})
    local ok, message = pcall(am_broadcast_jv, "{")
    expect_eq(ok, false)
    am_stop_http_server()
    am_broadcast("draining")
  )lua");
  EXPECT_TRUE(client.receive_until("draining"));
  client.close();
  script(R"lua(am_broadcast("no one"); am_broadcast_jv('{"b":2}'))lua");

  // The log may already hold such lines from the first start, so the test waits for the count to
  // grow, and only then asks for the port, which may have changed.
  const int before = log.count("Serving ");
  script(R"lua(am_start_http_server())lua");
  ASSERT_TRUE(eventually([&] { return log.count("Serving ") > before; }));
  ws_client again(am_bound_port());
  ASSERT_TRUE(again.connected());
  script(R"lua(am_broadcast("again"))lua");
  EXPECT_TRUE(again.receive_until("again"));
}
