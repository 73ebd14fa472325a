#pragma once
// The matching service of the peers' stand-in for the benchmarks that measure through it: a
// peer "cv" that answers every request for each of its scenarios with the same JSON body, on
// kept-alive connections, and the configuration pointed at it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "peer_sim.h"

// Every request for each scenario answered with its body, on one peer "cv".
inline void bench_matching_service(peersim::server& peers,
                                   const std::vector<std::pair<std::string, std::string>>& bodies) {
  const uint16_t port = peers.add_peer("cv", "vision");
  for (const auto& [scenario, body] : bodies) {
    peersim::answer a;
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = body;
    a.keep_alive = true;
    peers.set_default("cv", scenario, a);
  }
  machine_conf.cv_uri = "http://127.0.0.1:" + std::to_string(port);
}

inline void bench_matching_service(peersim::server& peers, const char* scenario, const char* body) {
  bench_matching_service(peers, {{scenario, body}});
}
