#pragma once
// The matching service of the peers' stand-in for the benchmarks that measure through it: a
// peer "cv" that answers every request for one scenario with the same JSON body, on kept-alive
// connections, and the configuration pointed at it.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "peer_sim.h"

inline void bench_matching_service(peersim::server& peers, const char* scenario, const char* body) {
  const uint16_t port = peers.add_peer("cv", "vision");
  peersim::answer a;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = body;
  a.keep_alive = true;
  peers.set_default("cv", scenario, a);
  machine_conf.cv_uri = "http://127.0.0.1:" + std::to_string(port);
}
