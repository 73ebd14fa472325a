#pragma once
// Ports that nothing holds, for tests that start a server or the real program on 127.0.0.1: a
// free port below the system's ephemeral range, drawn at random, which the test passes on. No
// outgoing connection or port-0 server of the tests beside it is handed that port meanwhile,
// so tests that run at once never meet on a port.
#include <cstdint>
#include <string>
#include <utility>

uint16_t free_tcp_port();
uint16_t free_udp_port();

// A listening socket on 127.0.0.1 that holds a port (a free one, or the one given) while it
// lives: a server that would listen on that port of 127.0.0.1 finds it taken.
class held_tcp_port {
 public:
  explicit held_tcp_port(uint16_t port = 0);
  ~held_tcp_port();
  held_tcp_port(const held_tcp_port&) = delete;
  held_tcp_port& operator=(const held_tcp_port&) = delete;
  // Whether the port is held (false when another socket had it first).
  bool held() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The real program's API on a free port of 127.0.0.1.
struct api_port {
  uint16_t port = 0;
  // "127.0.0.1:<port>", as the configuration writes a listen address.
  std::string address() const;
  // The environment entry that points the program's API there: {"api_serving_address", address()}.
  std::pair<std::string, std::string> env() const;
};
api_port free_api_port();
