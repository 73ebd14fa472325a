// The ports the tests hand to the programs they start: below the system's ephemeral range, so
// that no outgoing connection or port-0 server of the tests running beside them takes one before
// the program binds it, and free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "support/free_port.h"

namespace {

unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  range >> low;
  return low;
}

// Whether a server could listen on the port of 127.0.0.1 (or, for UDP, bind it) now.
bool bindable(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  (type != SOCK_STREAM || ::listen(fd, 1) == 0);
  ::close(fd);
  return ok;
}

TEST(free_ports, LieBelowTheEphemeralRangeAndAreFree) {
  const unsigned low = ephemeral_low();
  ASSERT_GT(low, 11000u) << "the checks below need room under the ephemeral range";
  std::set<uint16_t> seen;
  for (int i = 0; i < 50; ++i) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const uint16_t port = type == SOCK_STREAM ? free_tcp_port() : free_udp_port();
      SCOPED_TRACE(port);
      EXPECT_LT(port, low);
      EXPECT_GE(port, 1024);
      EXPECT_TRUE(bindable(type, port));
      seen.insert(port);
    }
  }
  // Drawn at random: tests drawing at once rarely meet.
  EXPECT_GT(seen.size(), 90u);
}

}  // namespace
