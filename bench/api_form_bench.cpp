// Form bodies: the field lookup on a 1 MiB body of four fields, the one looked up last; and POST
// round trips on one keep-alive connection for a field-less action and for a form action (the
// requests per second are printed; nothing is asserted).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/am_routes.h"
#include "api/mg_utils.h"
#include "bench_api.h"
#include "bench_api_load.h"
#include "bench_env.h"
#include "core/logging.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_form_bench {

namespace {

namespace http = boost::beast::http;

std::string bench_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields)
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return out + "--XyZ--\r\n";
}

void BM_FormFieldLastOfFour(benchmark::State& state) {
  const std::string quarter(256 * 1024 - 64, 'q');
  const std::string body = bench_form({{"a", quarter}, {"b", quarter}, {"c", quarter}, {"d", quarter}});
  for (auto _ : state) benchmark::DoNotOptimize(mg_form_field("multipart/form-data; boundary=XyZ", body, "d"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FormFieldLastOfFour)->Unit(benchmark::kMicrosecond);

uint16_t form_api_port() {
  return bench_api_server([] {
    bench_env_open("api-form-bench-%%%%-%%%%");
    log_init();
    log_set_filter(3);
  });
}

void bench_round_trips(benchmark::State& state, const http::request<http::string_body>& request, const char* what) {
  bench_load::round_trips(state, form_api_port(), request, what);
}

void BM_PostBraveInfo(benchmark::State& state) {
  bench_round_trips(state, bench_load::request(http::verb::post, std::string(am_action_prefix) + "/brave_info"), "brave_info");
}
BENCHMARK(BM_PostBraveInfo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PostSwitchViewForm(benchmark::State& state) {
  bench_round_trips(state,
                    bench_load::request(http::verb::post, std::string(am_action_prefix) + "/switch_view",
                                        bench_form({{"view", "7"}}), "multipart/form-data; boundary=XyZ"),
                    "switch_view form");
}
BENCHMARK(BM_PostSwitchViewForm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace api_form_bench
