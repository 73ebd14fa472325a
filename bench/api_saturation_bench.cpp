// A fresh connection while the server is saturated: 256 keep-alive connections, driven by a few
// client threads, ask for the option snapshot query (about 12 KB a reply) back to back. Half of
// them start first; once each has had a reply, the other half connect at once (as a second load
// tool would), and four probers each open a new connection every 10 ms and ask for "/hello".
// Printed: the load's requests per second, mean, p50, p99 and worst from its first connect on, the
// fewest and most requests one connection had answered, when the last connection of the second
// half had its first reply, and the greeting's p50, p99 and worst. Everything runs on 127.0.0.1
// and every wait is bounded; nothing is asserted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "api/am_routes.h"
#include "bench_api.h"
#include "bench_api_load.h"
#include "bench_env.h"
#include "config/config.h"
#include "records/db_s.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_saturation_bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr int connections = 256;
constexpr int first_half = connections / 2;
constexpr int probers = 4;
constexpr auto measured = std::chrono::seconds(8);
constexpr auto probe_pause = std::chrono::milliseconds(10);
// No single exchange waits longer: a server that stops answering ends the run, not the machine.
constexpr auto exchange_bound = std::chrono::seconds(30);

uint16_t saturation_port() {
  return bench_api_server([] {
    bench_env_open("api-saturation-bench-%%%%-%%%%");
    conf_init();
    db_s_init();
  });
}

// One keep-alive connection of the load: its connect, then a request, its reply, and again
// until told to stop. The first request is timed from the connect's start.
struct load_connection : std::enable_shared_from_this<load_connection> {
  load_connection(asio::io_context& ioc, const tcp::endpoint& at, const http::request<http::string_body>& r,
                  const std::atomic<bool>& s, std::atomic<int>& once)
      : stream(ioc), server(at), request(r), stop(s), answered_once(once) {}

  beast::tcp_stream stream;
  tcp::endpoint server;
  const http::request<http::string_body>& request;
  const std::atomic<bool>& stop;
  std::atomic<int>& answered_once;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  clock_type::time_point sent;
  std::vector<std::chrono::nanoseconds> times;
  clock_type::time_point first_reply;
  std::size_t reply_bytes = 0;
  bool failed = false;

  void start() {
    sent = clock_type::now();
    stream.expires_after(exchange_bound);
    stream.async_connect(server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      self->stream.socket().set_option(tcp::no_delay(true), ec);
      self->exchange();
    });
  }

  void exchange() {
    stream.expires_after(exchange_bound);
    http::async_write(stream, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->response = {};
      http::async_read(self->stream, self->buffer, self->response, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->fail();
        const auto now = clock_type::now();
        if (self->times.empty()) {
          self->first_reply = now;
          ++self->answered_once;
        }
        self->times.push_back(now - self->sent);
        self->reply_bytes = self->response.body().size();
        if (self->stop) return;
        self->sent = clock_type::now();
        self->exchange();
      });
    });
  }
  void fail() { failed = true; }
};

// A new connection, "/hello", the reply read to the close: the time from the connect's start.
std::chrono::nanoseconds probe_once(asio::io_context& ioc, const tcp::endpoint& at,
                                    const http::request<http::string_body>& hello, bool& ok) {
  const auto start = clock_type::now();
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  ok = false;
  stream.expires_after(exchange_bound);
  stream.async_connect(at, [&](beast::error_code ec) {
    if (ec) return;
    stream.socket().set_option(tcp::no_delay(true), ec);
    http::async_write(stream, hello, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) {
        ok = !ec && response.result() == http::status::ok && response.body() == "Hello World!";
      });
    });
  });
  ioc.restart();
  ioc.run();
  return clock_type::now() - start;
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Argument: the number of client threads the 256 connections are spread over.
void BM_api_fresh_hello_under_saturation(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), saturation_port());
  const auto query = bench_load::request(http::verb::get, std::string(am_query_prefix) + "/options");
  auto hello = bench_load::request(http::verb::get, "/hello");
  hello.keep_alive(false);

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered_once{0};
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::shared_ptr<load_connection>> load;
    for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
    for (int c = 0; c < connections; ++c)
      load.push_back(std::make_shared<load_connection>(*loops[c % threads], server, query, stop, answered_once));
    auto start = [&](int from, int to) {
      for (int c = from; c < to; ++c) asio::post(load[c]->stream.get_executor(), [conn = load[c]] { conn->start(); });
    };
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    for (auto& loop : loops) busy.push_back(asio::make_work_guard(*loop));
    std::vector<std::thread> clients;
    for (auto& loop : loops) clients.emplace_back([&ioc = *loop] { ioc.run(); });

    const auto begin = clock_type::now();
    start(0, first_half);
    const auto saturated_by = begin + exchange_bound;
    while (answered_once < first_half && clock_type::now() < saturated_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto joined = clock_type::now();
    start(first_half, connections);
    busy.clear();

    std::vector<std::vector<std::chrono::nanoseconds>> probed(probers);
    std::atomic<int> probe_failures{0};
    std::vector<std::thread> probing;
    for (int p = 0; p < probers; ++p) {
      probing.emplace_back([&, p] {
        asio::io_context ioc(1);
        while (!stop) {
          bool ok = false;
          const auto took = probe_once(ioc, server, hello, ok);
          if (ok)
            probed[p].push_back(took);
          else
            ++probe_failures;
          std::this_thread::sleep_for(probe_pause);
        }
      });
    }

    std::this_thread::sleep_for(measured);
    stop = true;
    const auto end = clock_type::now();
    for (auto& t : probing) t.join();
    for (auto& t : clients) t.join();  // each connection ends after its reply in flight

    std::vector<std::chrono::nanoseconds> times, probes;
    for (auto& p : probed) probes.insert(probes.end(), p.begin(), p.end());
    std::size_t fewest = SIZE_MAX, most = 0, reply_bytes = 0;
    int failed = 0;
    std::chrono::nanoseconds second_half_answered{};
    for (int c = 0; c < connections; ++c) {
      const auto& conn = load[c];
      times.insert(times.end(), conn->times.begin(), conn->times.end());
      fewest = std::min(fewest, conn->times.size());
      most = std::max(most, conn->times.size());
      reply_bytes = std::max(reply_bytes, conn->reply_bytes);
      failed += conn->failed ? 1 : 0;
      if (c >= first_half && !conn->times.empty())
        second_half_answered = std::max(second_half_answered, std::chrono::nanoseconds(conn->first_reply - joined));
    }
    const double seconds = std::chrono::duration<double>(end - begin).count();
    double total_ms = 0;
    for (auto t : times) total_ms += ms(t);
    const double rate = static_cast<double>(times.size()) / seconds;
    const double mean = times.empty() ? 0 : total_ms / static_cast<double>(times.size());
    const double load_p50 = bench_percentile_us(times, 50) / 1000, load_p99 = bench_percentile_us(times, 99) / 1000;
    const double load_max = times.empty() ? 0 : ms(*std::max_element(times.begin(), times.end()));
    const double hello_p50 = bench_percentile_us(probes, 50) / 1000, hello_p99 = bench_percentile_us(probes, 99) / 1000;
    const double hello_max = probes.empty() ? 0 : ms(*std::max_element(probes.begin(), probes.end()));

    state.SetIterationTime(seconds);
    state.counters["load_per_s"] = rate;
    state.counters["load_mean_ms"] = mean;
    state.counters["load_p99_ms"] = load_p99;
    state.counters["hello_p50_ms"] = hello_p50;
    state.counters["hello_p99_ms"] = hello_p99;
    std::printf(
        "%d connections on %d client thread(s), query/options reply %zu bytes: %.0f requests/s, mean %.1f ms, "
        "p50 %.1f ms, p99 %.1f ms, worst %.1f ms; answered per connection %zu to %zu; %d connection(s) failed\n",
        connections, threads, reply_bytes, rate, mean, load_p50, load_p99, load_max, fewest, most, failed);
    std::printf("%d connections joining %d busy ones: every one answered once after %.0f ms\n", connections - first_half,
                first_half, ms(second_half_answered));
    std::printf("fresh connection /hello meanwhile: %zu probes, p50 %.1f ms, p99 %.1f ms, worst %.1f ms; %d failed\n",
                probes.size(), hello_p50, hello_p99, hello_max, probe_failures.load());
    std::fflush(stdout);
  }
}
BENCHMARK(BM_api_fresh_hello_under_saturation)
    ->Arg(4)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

}  // namespace api_saturation_bench
