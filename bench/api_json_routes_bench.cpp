// The "other" JSON routes over 127.0.0.1 with keep-alive: the route list, the option snapshot,
// a write of ten options without reload, the job record and the null stub, each with debug
// records off and on. Requests per second and the 99th percentile are printed; the null stub
// also against the bare Beast server of bench_api_load.h in alternating slices of one run, as
// "ratio_source=" (then "debug_ratio_source="). Nothing is asserted.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/am_routes.h"
#include "bench_api.h"
#include "bench_api_load.h"
#include "bench_env.h"
#include "config/config.h"
#include "core/json_utils.h"
#include "core/logging.h"
#include "records/db_s.h"
#include "records/job.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_json_routes_bench {

namespace {

using bench_load::run_load;
namespace http = boost::beast::http;

uint16_t routes_port() {
  return bench_api_server([] {
    bench_env_open("api-json-routes-bench-%%%%-%%%%");
    log_init();  // the debug runs write their records to a file, as the program does
    log_set_filter(3);
    conf_init();
    db_s_init();
    Json::Value job;
    json_parse(R"({"name":"bench","info":{"lot":"1"},"qty":1000})", job);
    job_new(job);
  });
}

std::string other(const std::string& path) { return std::string(am_other_prefix) + path; }

// Ten options of the write, each set to what it holds by default, so every request does the
// same work.
const std::string ten_options =
    R"({"multipick_tolerance_x":"1.0","multipick_tolerance_y":"1.0","multipick_tolerance_z":"1.0",)"
    R"("unattended_tolerance_x":"1.0","unattended_tolerance_y":"1.0","unattended_tolerance_z":"1.0",)"
    R"("motion_pp_pick_wait_at_slot":"200","motion_pp_pick_wait_at_socket":"200",)"
    R"("reelin_air_pull_time":"100","reelin_air_push_time":"100"})";

http::request<http::string_body> route_request(int route) {
  switch (route) {
    case 0: return bench_load::request(http::verb::get, other("/list/all/apis"));
    case 1: return bench_load::request(http::verb::get, other("/options"));
    case 2: return bench_load::request(http::verb::post, other("/options_s"), ten_options, "application/json");
    case 3: return bench_load::request(http::verb::get, other("/job/conf"));
    default: return bench_load::request(http::verb::get, other("/source"));
  }
}
const char* const route_names[] = {"list/all/apis", "options", "options_s", "job/conf", "source"};

// Arguments: the route (0 to 4, as route_request), debug records on (1) or off (0).
void BM_api_json_route(benchmark::State& state) {
  const int route = static_cast<int>(state.range(0));
  const bool debug = state.range(1) != 0;
  const uint16_t port = routes_port();
  log_set_filter(debug ? 1 : 3);
  const auto request = route_request(route);
  for (auto _ : state) {
    std::vector<std::chrono::nanoseconds> times;
    run_load(port, 1, std::chrono::milliseconds(500), times, request);
    times.clear();
    const double rate = run_load(port, 1, std::chrono::seconds(3), times, request);
    state.SetIterationTime(3.0);
    const double p99 = bench_p99_us(times);
    state.counters["per_s"] = rate;
    state.counters["p99_us"] = p99;
    std::printf("%s, debug records %s: %.0f/s p99 %.1f us\n", route_names[route], debug ? "on" : "off", rate, p99);
    std::fflush(stdout);
  }
  log_set_filter(3);
}
BENCHMARK(BM_api_json_route)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The null stub against the bare server, which answers the same text, in alternating slices.
void BM_api_json_source_against_bare_beast(benchmark::State& state) {
  const bool debug = state.range(0) != 0;
  const uint16_t port = routes_port();
  bench_load::bare_server bare("null");
  log_set_filter(debug ? 1 : 3);
  const auto request = route_request(4);
  constexpr int slices = 4;
  constexpr auto slice = std::chrono::seconds(1);
  for (auto _ : state) {
    std::vector<std::chrono::nanoseconds> am_times, bare_times;
    run_load(port, 1, std::chrono::milliseconds(500), am_times, request);
    run_load(bare.port(), 1, std::chrono::milliseconds(500), bare_times, request);
    am_times.clear();
    bare_times.clear();
    double am_rate = 0, bare_rate = 0;
    for (int i = 0; i < slices; ++i) {
      am_rate += run_load(port, 1, slice, am_times, request) / slices;
      bare_rate += run_load(bare.port(), 1, slice, bare_times, request) / slices;
    }
    state.SetIterationTime(2.0 * slices * std::chrono::duration<double>(slice).count());
    const double ratio = bare_rate > 0 ? am_rate / bare_rate : 0;
    state.counters["am_per_s"] = am_rate;
    state.counters["bare_per_s"] = bare_rate;
    state.counters["am_p99_us"] = bench_p99_us(am_times);
    state.counters["bare_p99_us"] = bench_p99_us(bare_times);
    state.counters["ratio"] = ratio;
    std::printf("%sratio_source=%.3f\n", debug ? "debug_" : "", ratio);
    std::fflush(stdout);
  }
  log_set_filter(3);
}
BENCHMARK(BM_api_json_source_against_bare_beast)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

}  // namespace api_json_routes_bench
