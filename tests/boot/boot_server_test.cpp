// What the boot starts beside the machine logic: the API server with the discovery echo when
// enabled, the camera back end's binding, and the server's end at process exit.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/dll/shared_library.hpp>
#include <boost/filesystem/operations.hpp>

#include "api/am.h"
#include "api/am_settings.h"
#include "boot/boot.h"
#include "boot_log.h"
#include "core/io_service.h"
#include "core/logging.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "engine/lighthouse.h"
#include "support/api/api_clients.h"
#include "support/free_port.h"
#include "support/camera/camera_libraries.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "vision/api_hv1351.h"
#include "vision/api_mercurius.h"
#include "vision/camera_back_end.h"
#include "vision/ka_camera.h"

namespace fs = boost::filesystem;

namespace {

// A UDP socket on 127.0.0.1 and all addresses' port it holds; kept open, it makes that port
// taken for the discovery echo.
class udp_port {
 public:
  // The zeroed sin_port asks the kernel to pick a free port, and getsockname then reads back which
  // one it chose, so port() names a port that this socket holds.
  udp_port() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~udp_port() { release(); }
  // Setting fd_ to -1 makes a second call do nothing, so the destructor does not close the
  // descriptor again after an early release.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The shutdown's order for what the boot started.
void stop_what_the_boot_started() {
  // Tests call this also after a boot with the server disabled and after a boot that failed part
  // way, so each step has to accept having nothing to stop. The io service comes last, and it is
  // stopped before its thread is joined.
  lighthouse_stop();
  am_stop_http_server();
  am_end_http_server();
  io_service_stop();
  io_service_thread_join();
}

// Servers started without the boot listen on 127.0.0.1 on a free port, never on the program's
// 8081; the boot's take the configured address, which each test sets.
void local_server() {
  am_settings settings;
  // Port 0 lets the system choose, so the tests read the real port from am_bound_port.
  settings.port = 0;
  settings.address = "127.0.0.1";
  am_settings_set(settings);
}

// The order counts: the first test looks for each record from the place where the one before it
// was found.
const char* const kServerRecords[] = {"AM is being started.", "AM is started.", "AM APIs are registered.",
                                      "AM Lighthouse is started."};

}  // namespace

TEST(BootServer, EnabledServerAnswersOnTheConfiguredAddressAfterItsFourRecords) {
  test_home home("tq05a");
  home.env().set("logger_severity", "0");
  // The boot fails when its discovery port is taken, so the test brings a free one instead of
  // relying on the default.
  home.env().set("discovery_port", std::to_string(free_udp_port()));
  const api_port api = free_api_port();
  home.env().set(api.env().first, api.env().second);
  // The result is empty when the boot threw nothing; otherwise it holds the text of what was
  // thrown.
  auto failure = run_safely(brellund_boot);
  ASSERT_FALSE(failure) << *failure;

  // The listener may come up after the boot has returned, so the bound port is polled rather than
  // read once.
  ASSERT_TRUE(eventually([&] { return am_bound_port() == api.port; }));
  const auto hello = api_test::http_request(api.port, "GET", "/hello");
  EXPECT_TRUE(hello.ok);
  EXPECT_EQ(hello.status, 200);
  // The stop goes before the log is read, because boot_log_text closes the log and the "am server
  // detached;" record is looked for in it.
  stop_what_the_boot_started();

  const std::string log = boot_log_text();
  std::size_t at = 0;
  for (const char* record : kServerRecords) {
    const auto found = log.find(record, at);
    ASSERT_NE(found, std::string::npos) << record << "\n" << log;
    at = found;
  }
  EXPECT_NE(log.find("am server detached;", at), std::string::npos);
}

TEST(BootServer, DisabledServerLeavesNoTraceAndNoListener) {
  test_home home("tq05a");
  // With the same severity as the enabled boot, whose records do show in the log, a record missing
  // here means that the step did not run.
  home.env().set("logger_severity", "0");
  home.env().set("am_enable", "false");
  auto failure = run_safely(brellund_boot);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(am_server_threads(), 0u);
  stop_what_the_boot_started();

  const std::string log = boot_log_text();
  for (const char* record : kServerRecords) EXPECT_EQ(log.find(record), std::string::npos) << record;
  // The echo's stop still says it stopped.
  EXPECT_NE(log.find("stopping lighthouse."), std::string::npos);
  EXPECT_NE(log.find("lighthouse stopped."), std::string::npos);
}

TEST(BootServer, TakenDiscoveryPortFailsTheBootBeforeTheCameraChoice) {
  test_home home("tq05a");
  // The socket stays open through the whole boot, so the echo cannot bind its port.
  udp_port taken;
  home.env().set("logger_severity", "0");
  home.env().set("discovery_port", std::to_string(taken.port()));
  home.env().set("camera_carried_mounted", "usb");
  // Port 0 keeps the API server clear of any port clash, so the discovery port is the cause of the
  // failure.
  home.env().set("api_serving_address", "127.0.0.1:0");
  auto failure = run_safely(brellund_boot);
  ASSERT_TRUE(failure);
  // Finding the prefix at position 0 is a starts-with check; this prefix is the one run_safely
  // gives to standard exceptions.
  EXPECT_EQ(failure->rfind("Std Exception: ", 0), 0u) << *failure;
  // An empty cam::init shows that the camera choice was not reached, although a usb camera is
  // configured.
  EXPECT_FALSE(static_cast<bool>(cam::init));
  stop_what_the_boot_started();

  // The log places the failure: the API server had registered its APIs, but the echo had not
  // reported its start.
  const std::string log = boot_log_text();
  EXPECT_NE(log.find("AM APIs are registered."), std::string::npos);
  EXPECT_EQ(log.find("AM Lighthouse is started."), std::string::npos);
  camera_unbind();
}

TEST(BootServer, CameraSetFollowsTheModelWhenACameraIsUsb) {
  struct camera_case {
    const char* model;
    const char* carried;
    const char* fixed;
    enum { none, gx, hv } bound;
  };
  // One usb camera in either position is enough, and the model then picks the set: gx for tq05a,
  // hv for tq03. The value is case-sensitive, so "USB" binds nothing.
  const camera_case cases[] = {
      {"tq05a", "usb", "fake", camera_case::gx},
      {"tq03", "fake", "usb", camera_case::hv},
      {"tq05a", "USB", "fake", camera_case::none},
      {"tq05a", "fake", "webcam", camera_case::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.carried + " " + c.fixed);
    test_home home(c.model);
    home.env().set("am_enable", "false");
    home.env().set("camera_carried_mounted", c.carried);
    home.env().set("camera_fixed_mounted", c.fixed);
    auto failure = run_safely(brellund_boot);
    // The thread and the log are ended before the first ASSERT, which would otherwise leave the
    // test with both still running.
    io_service_stop();
    io_service_thread_join();
    log_uninit();
    ASSERT_FALSE(failure) << *failure;
    ASSERT_EQ(static_cast<bool>(cam::init), c.bound != camera_case::none);
    if (c.bound != camera_case::none) {
      EXPECT_EQ(cam::init(), 0);
      EXPECT_EQ(api_hv1351_library.is_loaded(), c.bound == camera_case::hv);
      EXPECT_EQ(api_mercurius_library.is_loaded(), c.bound == camera_case::gx);
      camera_back_end_stop();
    }
    // The binding and both libraries outlive the loop's body. Without this, the library loaded for
    // the tq05a row would still be loaded when the tq03 row expects it not to be.
    camera_unbind();
    api_hv1351_unload();
    api_mercurius_unload();
  }
}

TEST(BootServer, Tq01pTakesTheGxSet) {
  // A boot on 111 stops at its paths (no executable name selects it): the choice alone.
  test_home home("tq05a");
  home.env().set("camera_carried_mounted", "usb");
  home.env().set("api_serving_address", "127.0.0.1:0");
  // The echo's default port may be held by a program running beside the tests.
  home.env().set("discovery_port", std::to_string(free_udp_port()));
  ASSERT_FALSE(run_safely(brellund_boot));
  io_service_stop();
  io_service_thread_join();
  log_uninit();
  // The boot has already bound a set for tq05a; clearing it makes sure that the binding checked
  // below comes from the choice made on 111.
  camera_unbind();
  machine_code_override(111);
  camera_back_end_choose();
  ASSERT_TRUE(static_cast<bool>(cam::init));
  EXPECT_EQ(cam::init(), 0);
  EXPECT_TRUE(api_mercurius_library.is_loaded());
  EXPECT_FALSE(api_hv1351_library.is_loaded());
  camera_back_end_stop();
  camera_unbind();
  // Set back so that later tests do not run as 111.
  machine_code_override(-1);
}

// The server's end at exit, started as the boot starts it.
class ServerEnd : public ::testing::Test {
 protected:
  // The settings go in before any test starts a server. home_ is built before SetUp and destroyed
  // after TearDown, so the test's environment outlasts the io service.
  void SetUp() override {
    local_server();
    io_service_start();
  }
  void TearDown() override {
    io_service_stop();
    io_service_thread_join();
  }
  test_home home_{"tq05a"};
};

TEST_F(ServerEnd, ClosesOpenConnectionsAndReturnsWellBeforeItsLimit) {
  am_start_http_server();
  ASSERT_TRUE(eventually([] { return am_bound_port() != 0; }));
  const uint16_t port = am_bound_port();
  // Two kinds of open connection are held over the end: a web socket, and an HTTP client that has
  // already had one answer.
  api_test::ws_client socket(port);
  ASSERT_TRUE(socket.connected());
  api_test::http_client keep_alive(port);
  ASSERT_EQ(keep_alive.request("GET", "/hello").status, 200);

  am_stop_http_server();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(am_end_http_server());
  // Not a timing test: the limit only tells an end from a give-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(socket.wait_closed());
  EXPECT_FALSE(keep_alive.request("GET", "/hello").ok);
  EXPECT_EQ(am_server_threads(), 0u);
}

// The end is called without waiting for the listener, so the start may have got any distance. A
// port of 0 leaves nothing to ask; any other port must no longer answer.
TEST_F(ServerEnd, RightAfterAStartNoListenerIsLeft) {
  am_start_http_server();
  EXPECT_TRUE(am_end_http_server());
  EXPECT_EQ(am_server_threads(), 0u);
  const uint16_t port = am_bound_port();
  if (port != 0) {
    EXPECT_FALSE(api_test::http_request(port, "GET", "/hello").ok);
  }
}

TEST_F(ServerEnd, WithNoServerReturnsAtOnce) {
  // With a limit of zero, true can only mean that there was nothing to wait for. The second call
  // shows that a stop without a server changes nothing.
  EXPECT_TRUE(am_end_http_server(std::chrono::milliseconds(0)));
  am_stop_http_server();
  EXPECT_TRUE(am_end_http_server(std::chrono::milliseconds(0)));
}

TEST_F(ServerEnd, StartsAgainAfterItsEnd) {
  for (int round = 0; round < 2; ++round) {
    am_start_http_server();
    // A bound port alone is not enough, as it could be left from the round before; the 200 shows
    // that this round's server answers.
    ASSERT_TRUE(eventually([] {
      return am_bound_port() != 0 && api_test::http_request(am_bound_port(), "GET", "/hello").status == 200;
    }));
    EXPECT_TRUE(am_end_http_server());
  }
}
