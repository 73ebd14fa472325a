// A client that leaves before the server takes it: the accept that finds it gone ends that turn's
// batch, and the server's thread never waits inside an accept for the next client.
//
// The kernel gives "connection aborted" (or a protocol error) when a queued client resets before
// its accept, at a moment no test can choose: this program's accept() stands in front of the C
// library's, and a test arms it to say so once, for the listening socket of one port, at the
// accept that follows a client taken (the batch's first) and would find the queue empty.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "api_fixture.h"

namespace {

// The port whose next batch meets a client that left; 0: none.
std::atomic<int> leaving_port{0};
// Set once a client was taken on that port: the next accept that would wait is the batch's.
std::atomic<bool> client_taken{false};

int port_of(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  return -1;
}

}  // namespace

// A sanitizer's own accept(), where one runs: this one stands in front of it, and the thread
// sanitizer learns from it that a socket's accept orders what its two ends do.
extern "C" int __interceptor_accept(int fd, sockaddr* address, socklen_t* length) __attribute__((weak));

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  using accept_fn = int (*)(int, sockaddr*, socklen_t*);
  static const accept_fn next =
      __interceptor_accept ? __interceptor_accept : reinterpret_cast<accept_fn>(::dlsym(RTLD_NEXT, "accept"));
  const int taken = next(fd, address, length);
  const int saved = errno;
  const int port = leaving_port.load();
  if (port != 0 && port_of(fd) == port) {
    if (taken >= 0) {
      client_taken = true;
    } else if ((saved == EAGAIN || saved == EWOULDBLOCK) && client_taken.exchange(false)) {
      leaving_port = 0;
      errno = ECONNABORTED;
      return -1;
    }
  }
  errno = saved;
  return taken;
}

namespace {

class AmAccept : public api_fixture {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { leaving_port = 0; }
};

TEST_F(AmAccept, AClientThatLeftEndsTheBatchAndTheClientsTakenAreServed) {
  ASSERT_TRUE(greets());
  leaving_port = port;
  // The one client: taken, then the batch's next accept finds a client gone and nobody waiting.
  // Were that accept to wait for the next client, this one would never be answered (the read
  // gives up after its silence).
  loopback_connection client(port);
  ASSERT_TRUE(client.connected());
  client.send(request_bytes("GET", "/hello", "", ""));
  EXPECT_NE(client.read("Hello World!").find("Hello World!"), std::string::npos);
  EXPECT_EQ(leaving_port.load(), 0) << "the batch met no client that left";
  // A client gone is no failure of the server's: no pause before the next is taken.
  EXPECT_FALSE(log.contains("am accept failed")) << log.messages().back();
  EXPECT_TRUE(greets());
}

}  // namespace
