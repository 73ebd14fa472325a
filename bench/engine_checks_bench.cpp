// One UPS poll against the monitoring page of the peers' stand-in, and one discovery echo round
// trip, both in-process on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench_env.h"
#include "config/config.h"
#include "core/io_service.h"
#include "engine/lighthouse.h"
#include "engine/ups.h"
#include "peer_sim.h"

namespace {

// Takes the port in host byte order; port 0 in a bind lets the kernel pick a free one.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The peers member is built before the constructor body runs, so the body can already ask it for a
// port.
struct checks_home {
  checks_home() {
    bench_env_open("engine-checks-bench-%%%%-%%%%");
    conf_init();
    curl_global_init(CURL_GLOBAL_ALL);
    io_service_start();
    machine_conf.ups_enabled = true;
    machine_conf.ups_uri = "127.0.0.1:" + std::to_string(peers.add_peer("ups", "ups"));
    ups_init();

    // The echo's port: a free one, found by binding and letting go.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(probe);
    // The kernel's choice replaced the 0 in network order: port 40000 (0x9C40) would read as 16540
    // on a little-endian machine without ntohs.
    echo_port = ntohs(a.sin_port);
    machine_conf.discovery_port = echo_port;
    lighthouse_start();
  }
  peersim::server peers;
  uint16_t echo_port = 0;
};

// Made at the first call and never deleted, so no static destructor takes the peers down at exit.
checks_home& home() {
  static checks_home* h = new checks_home;
  return *h;
}

void BM_ups_poll(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(ups_poll());
  // Checked once after the loop, outside the timing, so it judges the status as the last poll left
  // it.
  if (ups_status() != "#UPS: 230.5") state.SkipWithError(("unexpected status " + ups_status()).c_str());
}
BENCHMARK(BM_ups_poll)->Unit(benchmark::kMicrosecond);

void BM_echo_round_trip(benchmark::State& state) {
  const uint16_t port = home().echo_port;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Five seconds, no microseconds: a lost datagram makes recv return -1 instead of blocking
  // forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = loopback(port);
  char buffer[64];
  for (auto _ : state) {
    ::sendto(fd, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // One recv takes one datagram, so the 5 bytes of "hello" come back as 5; only the length is
    // compared.
    if (::recv(fd, buffer, sizeof buffer, 0) != 5) {
      state.SkipWithError("no echo");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_echo_round_trip)->Unit(benchmark::kMicrosecond);

}  // namespace
