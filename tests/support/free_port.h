#pragma once
// Ports that nothing holds, for tests that start a server or the real program on 127.0.0.1: the
// system hands out a free port, which the test lets go and passes on. Each test takes its own,
// so tests that run at once never meet on a port.
#include <cstdint>
#include <string>
#include <utility>

uint16_t free_tcp_port();
uint16_t free_udp_port();

// The real program's API on a free port of 127.0.0.1.
struct api_port {
  uint16_t port = 0;
  // "127.0.0.1:<port>", as the configuration writes a listen address.
  std::string address() const;
  // The environment entry that points the program's API there: {"api_serving_address", address()}.
  std::pair<std::string, std::string> env() const;
};
api_port free_api_port();
