// Option routes: a GET of an integer, a real and a profile option in-process (getter, reply
// text, reply) and over one keep-alive connection, and a POST of a multipart value (field lookup,
// setter, reply) in-process and over the connection (the requests per second are printed;
// nothing is asserted).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/am_routes.h"
#include "api/def_option_api.h"
#include "bench_api.h"
#include "bench_api_load.h"
#include "bench_env.h"
#include "core/logging.h"
#include "options/options_catalogue.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_option_routes_bench {

namespace {

namespace http = boost::beast::http;

// A request and a response that only keep what the handlers hand them.
class bench_option_request : public am_request {
 public:
  std::string_view method() const override { return "get"; }
  // A fixed placeholder: the handler is given the option itself, so the benchmarks use this one
  // URL for whichever option they read.
  std::string_view url() const override { return "/api/v3/json/option/x"; }
  std::string_view query() const override { return {}; }
  std::string_view header(std::string_view) const override { return {}; }
  // Returns a reference, so the list has to be a member that lives as long as the request.
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }

 private:
  std::vector<std::pair<std::string, std::string>> headers_{{"host", "127.0.0.1"}};
};

class bench_option_response : public am_response {
 public:
  am_response& write_status(std::string_view status) override {
    status_ = status;
    return *this;
  }
  // An empty status text stands for "none written yet", which is why reset() has to clear it.
  bool has_status() const override { return !status_.empty(); }
  am_response& write_header(std::string_view, std::string_view) override { return *this; }
  // Copies the body, because the view may refer to text that is gone once the handler returns.
  void end(std::string_view body) override {
    body_ = body;
    ended_ = true;
  }
  bool ended() const override { return ended_; }
  bool aborted() const override { return false; }
  // The callback is dropped and no body ever arrives through it; the POST benchmark hands its body
  // straight to the handler instead.
  void on_data(std::function<void(std::string_view, bool)>) override {}
  void on_aborted(std::function<void()>) override {}
  // Runs the task at once on the caller's thread, so deferred work is finished, and counted in the
  // measured time, before defer returns.
  void defer(std::function<void()> task) override { task(); }
  // Needed before each reuse: otherwise ended() and has_status() would still answer for the
  // previous reply.
  void reset() {
    status_.clear();
    body_.clear();
    ended_ = false;
  }
  const std::string& body() const { return body_; }

 private:
  std::string status_;
  std::string body_;
  bool ended_ = false;
};

// The boundary must match the delimiters option_form writes: XyZ here, "--XyZ" before the field
// and "--XyZ--" at the end.
const char* const kBenchFormType = "multipart/form-data; boundary=XyZ";

// Builds a form with the single field "value". The empty line ends the part's header, and the line
// break before the closing delimiter belongs to the delimiter, so "12.5" arrives as exactly those
// four characters.
std::string option_form(const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"value\"\r\n\r\n" + value + "\r\n--XyZ--\r\n";
}

std::string option_target(const char* name) { return std::string(am_option_prefix) + "/" + name; }

// The in-process benchmarks call this too, ignoring the port, for the environment and log setup it
// brings. Filter 3 keeps debug records out of the figures.
uint16_t option_api_port() {
  return bench_api_server([] {
    bench_env_open("api-option-bench-%%%%-%%%%");
    log_init();
    log_set_filter(3);
  });
}

void bench_get_in_process(benchmark::State& state, const char* name) {
  option_api_port();
  // The result is dereferenced at once, so name must be an option the catalogue holds.
  const option_desc& option = *options_find(name);
  bench_option_request req;
  bench_option_response res;
  for (auto _ : state) {
    // The reset is inside the timed loop, so its small cost is part of each figure.
    res.reset();
    mg_get_option(option, &res, &req);
    benchmark::DoNotOptimize(res.body());
  }
}
void BM_GetIntegerInProcess(benchmark::State& state) { bench_get_in_process(state, "clamp_on_wait"); }
void BM_GetRealInProcess(benchmark::State& state) { bench_get_in_process(state, "z_limit_tray"); }
void BM_GetProfileInProcess(benchmark::State& state) { bench_get_in_process(state, "motion_cfg_axis_r"); }
BENCHMARK(BM_GetIntegerInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRealInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetProfileInProcess)->Unit(benchmark::kMicrosecond);

void BM_PostValueInProcess(benchmark::State& state) {
  option_api_port();
  const option_desc& option = *options_find("io_pick_angle");
  const std::string body = option_form("12.5");
  // Written by hand because no request object exists here; built once, outside the loop, like the
  // form body.
  const mg_header_map_t headers = {{"Method", "post"}, {"QS", ""}, {"Url", option_target("io_pick_angle")}};
  bench_option_response res;
  for (auto _ : state) {
    res.reset();
    mg_post_option_on_body(option, &res, kBenchFormType, body, headers);
    benchmark::DoNotOptimize(res.body());
  }
}
BENCHMARK(BM_PostValueInProcess)->Unit(benchmark::kMicrosecond);

void bench_round_trips(benchmark::State& state, const http::request<http::string_body>& request, const char* what) {
  // The port is an argument, so the server setup has finished before round_trips begins.
  bench_load::round_trips(state, option_api_port(), request, what);
}

void BM_GetIntegerOverHttp(benchmark::State& state) {
  bench_round_trips(state, bench_load::request(http::verb::get, option_target("clamp_on_wait")), "GET integer");
}
void BM_GetRealOverHttp(benchmark::State& state) {
  bench_round_trips(state, bench_load::request(http::verb::get, option_target("z_limit_tray")), "GET real");
}
void BM_GetProfileOverHttp(benchmark::State& state) {
  bench_round_trips(state, bench_load::request(http::verb::get, option_target("motion_cfg_axis_r")), "GET profile");
}
void BM_PostValueOverHttp(benchmark::State& state) {
  bench_round_trips(state,
                    bench_load::request(http::verb::post, option_target("io_pick_angle"), option_form("12.5"),
                                        kBenchFormType),
                    "POST value");
}
// With manual time the library reports the time handed to it rather than its own clock, and one
// iteration stands for the whole series of round trips.
BENCHMARK(BM_GetIntegerOverHttp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetRealOverHttp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetProfileOverHttp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostValueOverHttp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace api_option_routes_bench
