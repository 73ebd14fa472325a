#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace {

// Binds a socket of the kind to the port (0: any) of every interface, without SO_REUSEADDR, so
// that a port any socket still holds (one in TIME_WAIT too) counts as taken; the port got, or 0.
uint16_t try_port(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("free_port: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  socklen_t length = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

// The lowest port of the system's ephemeral range, from which it hands out the ports of
// outgoing connections and of servers bound to port 0.
unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (range >> low >> high) return low;
  return 32768;
}

// A port below the ephemeral range, free when looked at. A port from that range, let go and
// passed on, may be handed to any outgoing connection or port-0 server of the tests running
// beside this one before the program under test binds it, and then that program finds its
// port taken, or a test talks to another test's server. Below the range only a test choosing
// the same way could take it, drawing at random from thousands.
uint16_t free_port(int type) {
  constexpr unsigned first = 10000;
  const unsigned end = std::min(ephemeral_low(), 65536u);
  if (end > first + 1000) {
    static std::mutex draw_mutex;
    static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> pick(first, end - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      unsigned port = 0;
      {
        std::lock_guard<std::mutex> lock(draw_mutex);
        port = pick(draw);
      }
      if (try_port(type, static_cast<uint16_t>(port)) != 0) return static_cast<uint16_t>(port);
    }
  }
  // No room below the range: whatever the system hands out.
  if (const uint16_t port = try_port(type, 0); port != 0) return port;
  throw std::runtime_error("free_port: no port");
}

}  // namespace

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

held_tcp_port::held_tcp_port(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t length = sizeof addr;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port_ = ntohs(addr.sin_port);
}

held_tcp_port::~held_tcp_port() {
  if (fd_ >= 0) ::close(fd_);
}

std::string api_port::address() const { return "127.0.0.1:" + std::to_string(port); }
std::pair<std::string, std::string> api_port::env() const { return {"api_serving_address", address()}; }

api_port free_api_port() { return api_port{free_tcp_port()}; }
