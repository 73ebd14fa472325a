#pragma once
// The API server for benchmarks: one server on 127.0.0.1 at a free port, started once per
// program with the routes put into the map first and ended at exit; and the timing helpers the
// API benchmarks share.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/am.h"
#include "api/am_settings.h"

// Starts the server (once) and waits until it listens; its port. `add_routes` runs before the
// start, so the server copies what it puts into the route map.
template <class AddRoutes>
uint16_t bench_api_server(AddRoutes add_routes) {
  static const uint16_t port = [&] {
    add_routes();
    am_settings settings;
    settings.port = 0;
    settings.address = "127.0.0.1";
    am_settings_set(settings);
    am_start_http_server();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (am_bound_port() == 0) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("API server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atexit(am_servers_end);
    return am_bound_port();
  }();
  return port;
}

// The given percentile of the durations (in microseconds; 50 the median); 0 for none.
inline double bench_percentile_us(std::vector<std::chrono::nanoseconds>& samples, std::size_t percent) {
  if (samples.empty()) return 0;
  const std::size_t at = std::min(samples.size() - 1, samples.size() * percent / 100);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return static_cast<double>(samples[at].count()) / 1000.0;
}

// The 99th percentile of the durations (in microseconds); 0 for none.
inline double bench_p99_us(std::vector<std::chrono::nanoseconds>& samples) { return bench_percentile_us(samples, 99); }
