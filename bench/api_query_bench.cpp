// The query routes and entries: route polling over 127.0.0.1 with keep-alive (1 and 4
// connections) on an idle machine, requests per second with p50/p99; statistics_hours over a
// month, a leap year and the cap, first call (inserting) and second, with the peak memory;
// statistics_jobs over 10,000 jobs; machine_errors over 10,000 journal rows; a refused range
// over the cap. Nothing is asserted.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <sqlite3.h>

#include "api/am_routes.h"
#include "api/def_query_api.h"
#include "bench_api.h"
#include "bench_api_load.h"
#include "bench_env.h"
#include "config/config.h"
#include "core/bnw_texts.h"
#include "records/db_s.h"
#include "records/job.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_query_bench {

namespace {

namespace pt = boost::posix_time;
namespace http = boost::beast::http;
using bench_load::run_load;
using param = std::optional<std::string>;

// Opens the stores once, whichever benchmark comes first. The server's setup goes through here as
// well, so the route benchmarks and the direct calls work on the same stores.
void query_bench_stores() {
  static const bool opened = [] {
    bench_env_open("api-query-bench-%%%%-%%%%");
    conf_init();
    db_s_init();
    return true;
  }();
  (void)opened;
}

uint16_t query_port() {
  return bench_api_server([] { query_bench_stores(); });
}

// The benchmark argument is an index into this list, so a route added here also needs its index in
// the ArgsProduct below.
const char* const polled_routes[] = {"bnw_info",          "machine_busyp",   "machine_status",
                                     "machine_semaphore", "statistics_info", "statistics_hours"};

long query_peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Arguments: the route (index into polled_routes), the number of connections.
void BM_query_route_poll(benchmark::State& state) {
  const char* route = polled_routes[state.range(0)];
  const int connections = static_cast<int>(state.range(1));
  const uint16_t port = query_port();
  const auto request = bench_load::request(http::verb::get, std::string(am_query_prefix) + "/" + route);
  for (auto _ : state) {
    std::vector<std::chrono::nanoseconds> times;
    // A warm-up whose times are cleared, so the percentiles cover only the two-second run that
    // follows.
    run_load(port, connections, std::chrono::milliseconds(300), times, request);
    times.clear();
    const double rate = run_load(port, connections, std::chrono::seconds(2), times, request);
    // The fixed length of the measured run, without the warm-up; it has to change together with
    // the seconds(2) above.
    state.SetIterationTime(2.0);
    const double p50 = bench_percentile_us(times, 50);
    const double p99 = bench_p99_us(times);
    state.counters["per_s"] = rate;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    std::printf("%s, %d connection(s), idle: %.0f/s p50 %.1f us p99 %.1f us\n", route, connections, rate, p50, p99);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_query_route_poll)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 4}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Arguments: the span (0 a month, 1 a leap year, 2 the cap of hours); each iteration takes a
// range of its own years later, first call then second.
void BM_statistics_hours_span(benchmark::State& state) {
  query_bench_stores();
  // The spans are 720, 8,784 and 100,000 hours; the last is about 11.4 years.
  const int64_t hours = state.range(0) == 0 ? 30 * 24 : state.range(0) == 1 ? 366 * 24 : 100000;
  // Static, so the year carries on from one span to the next. The step of 20 years is longer than
  // the longest span, so ranges never overlap and each first call meets hours no earlier iteration
  // asked for: run in order, the spans start in 2100, 2120 and 2140, and the last ends in 2151.
  static int next_year = 2100;
  for (auto _ : state) {
    const pt::ptime start = pt::time_from_string(std::to_string(next_year) + "-01-01 00:00:00");
    next_year += 20;
    const param a = ptime_text(start), b = ptime_text(start + pt::hours(hours));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string first = api_query_statistics_hours(a, b);
    const auto t1 = std::chrono::steady_clock::now();
    const std::string second = api_query_statistics_hours(a, b);
    const auto t2 = std::chrono::steady_clock::now();
    const double first_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double second_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    // The reported time is both calls together; the counters give them separately.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    state.counters["first_ms"] = first_ms;
    state.counters["second_ms"] = second_ms;
    state.counters["reply_kb"] = static_cast<double>(first.size()) / 1024;
    // The peak belongs to the whole process, so a span's figure is never below that of a span run
    // before it.
    state.counters["peak_rss_kb"] = static_cast<double>(query_peak_rss_kb());
    std::printf("statistics_hours over %lld hours: first %.1f ms, second %.1f ms, reply %zu bytes, peak %ld kB\n",
                static_cast<long long>(hours), first_ms, second_ms, first.size(), query_peak_rss_kb());
    std::fflush(stdout);
  }
}
BENCHMARK(BM_statistics_hours_span)->DenseRange(0, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_statistics_jobs_10000(benchmark::State& state) {
  query_bench_stores();
  // The library may enter this function several times while it settles the iteration count; the
  // static keeps the fill to one set of 10,000 jobs.
  static const bool filled = [] {
    // One transaction around the fill, since SQLite would otherwise commit every insert by itself.
    sqlite3_exec(db_s_handle(), "BEGIN", nullptr, nullptr, nullptr);
    for (int n = 0; n < 10000; ++n) {
      job_info_t j;
      j.name = "bench" + std::to_string(n);
      // Jobs start a minute apart and last 30 seconds, so they do not overlap; the last starts
      // 599,940 seconds after the first, just under seven days.
      j.start_at = 1704067200 + n * 60;
      j.stop_at = j.start_at + 30;
      job_insert(j);
    }
    sqlite3_exec(db_s_handle(), "COMMIT", nullptr, nullptr, nullptr);
    return true;
  }();
  (void)filled;
  const param a = std::string("2024-01-01 00:00:00"), b = std::string("2024-12-31 00:00:00");
  for (auto _ : state) benchmark::DoNotOptimize(api_query_statistics_jobs(a, b));
}
BENCHMARK(BM_statistics_jobs_10000)->Unit(benchmark::kMillisecond);

void BM_machine_errors_10000(benchmark::State& state) {
  query_bench_stores();
  // Filled once for the same reason as the jobs: a second entry would add another 10,000 rows and
  // change what is measured.
  static const bool filled = [] {
    sqlite3_exec(db_s_handle(), "BEGIN", nullptr, nullptr, nullptr);
    for (int n = 0; n < 10000; ++n) {
      const std::string ts = utc_time_text(1704067200 + n * 60);
      // Each row carries its time twice, in db and in ts, and leaves de NULL; info is a small JSON
      // object.
      const std::string sql = "INSERT INTO exception (code, info, db, de, file, line, ts) VALUES (9, '{\"info\":\"x\"}', '" +
                              ts + "', NULL, 'bench.cpp', 1, '" + ts + "');";
      sqlite3_exec(db_s_handle(), sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db_s_handle(), "COMMIT", nullptr, nullptr, nullptr);
    return true;
  }();
  (void)filled;
  const param a = std::string("2024-01-01 00:00:00"), b = std::string("2024-12-31 00:00:00");
  for (auto _ : state) benchmark::DoNotOptimize(api_query_machine_errors(a, b));
}
BENCHMARK(BM_machine_errors_10000)->Unit(benchmark::kMillisecond);

void BM_statistics_hours_over_cap_refused(benchmark::State& state) {
  query_bench_stores();
  // About 624 years, roughly 5.5 million hours against the cap of 100,000. The year 1400 is the
  // earliest Boost's dates accept, so the start still parses and it is the length that is refused.
  const param a = std::string("1400-01-01 00:00:00"), b = std::string("2024-01-01 00:00:00");
  for (auto _ : state) {
    // The try block sits inside the loop so that each iteration goes on after its exception; the
    // time includes the throw and the catch.
    try {
      api_query_statistics_hours(a, b);
    } catch (...) {
      // the refusal is what is measured
    }
  }
}
BENCHMARK(BM_statistics_hours_over_cap_refused)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace api_query_bench
