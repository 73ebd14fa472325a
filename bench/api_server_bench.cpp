// The API server against a bare Beast server (bench_api_load.h: one thread, the same status line,
// headers and body): keep-alive clients, each on a thread of its own, over 1 and 8
// connections, the two servers measured in alternating slices of one run. Requests per second
// and the 99th percentile of each, and their ratio ("ratio_<connections>=", then with debug
// records on "debug_ratio_<connections>="), are printed; nothing is asserted.
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_api.h"
#include "bench_api_load.h"
#include "bench_env.h"
#include "core/debug.h"
#include "core/logging.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_server_bench {

namespace {

using bench_load::run_load;
namespace http = boost::beast::http;

constexpr const char* reply_text = "{\"ack\":0,\"payload\":true}";

// The route a real one is modelled on: its request dump when a debug record passes, then the
// JSON reply.
void bench_route(am_response* res, am_request* req) {
  BOT_LOG(debug) << mg_request_dump(mg_header_map(req), reply_text);
  mg_reply_json(res, reply_text);
}

uint16_t api_port() {
  return bench_api_server([] {
    bench_env_open("api-server-bench-%%%%-%%%%");
    log_init();  // the debug runs write their records to a file, as the program does
    log_set_filter(3);
    am_route_map["/bench/ack"] = api_route_t{"/bench/ack", route_handler(&bench_route), std::nullopt};
  });
}

// Arguments: connections, debug records on (1) or off (0).
void BM_api_server_against_bare_beast(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool debug = state.range(1) != 0;
  const uint16_t port = api_port();
  bench_load::bare_server bare(reply_text);
  const auto request = bench_load::request(http::verb::get, "/bench/ack?seq=1");
  log_set_filter(debug ? 1 : 3);

  constexpr auto warm_up = std::chrono::seconds(1);
  constexpr int slices = 5;
  constexpr auto slice = std::chrono::seconds(2);  // 10 s for each server, alternating
  for (auto _ : state) {
    std::vector<std::chrono::nanoseconds> am_times, bare_times;
    run_load(port, connections, warm_up, am_times, request);
    run_load(bare.port(), connections, warm_up, bare_times, request);
    am_times.clear();
    bare_times.clear();
    double am_rate = 0, bare_rate = 0;
    for (int i = 0; i < slices; ++i) {
      am_rate += run_load(port, connections, slice, am_times, request) / slices;
      bare_rate += run_load(bare.port(), connections, slice, bare_times, request) / slices;
    }
    state.SetIterationTime(2.0 * slices * std::chrono::duration<double>(slice).count());
    const double am_p99 = bench_p99_us(am_times), bare_p99 = bench_p99_us(bare_times);
    const double ratio = bare_rate > 0 ? am_rate / bare_rate : 0;
    state.counters["am_per_s"] = am_rate;
    state.counters["bare_per_s"] = bare_rate;
    state.counters["am_p99_us"] = am_p99;
    state.counters["bare_p99_us"] = bare_p99;
    state.counters["ratio"] = ratio;
    std::printf("connections %d, debug records %s: am %.0f/s p99 %.1f us, bare %.0f/s p99 %.1f us\n", connections,
                debug ? "on" : "off", am_rate, am_p99, bare_rate, bare_p99);
    std::printf("%sratio_%d=%.3f\n", debug ? "debug_" : "", connections, ratio);
    std::fflush(stdout);
  }
  log_set_filter(3);
}
BENCHMARK(BM_api_server_against_bare_beast)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

}  // namespace api_server_bench
