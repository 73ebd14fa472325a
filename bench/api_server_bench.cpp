// The API server against a bare Beast server written here (one thread, the same status line,
// headers and body): keep-alive clients, each on a thread of its own, over 1 and 8
// connections, the two servers measured in alternating slices of one run. Requests per second
// and the 99th percentile of each, and their ratio ("ratio_<connections>=", then with debug
// records on "debug_ratio_<connections>="), are printed; nothing is asserted.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench_api.h"
#include "bench_env.h"
#include "core/debug.h"
#include "core/logging.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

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

// The bare server: one thread, every request answered with the route's reply.
class bare_server {
 public:
  bare_server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~bare_server() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct session : std::enable_shared_from_this<session> {
    explicit session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;

    void read() {
      request = {};
      http::async_read(socket, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->answer();
      });
    }
    void answer() {
      response = {};
      response.version(request.version());
      response.result(http::status::ok);
      response.set("Content-Type", "application/json");
      response.set("Cache-Control", "no-cache, no-store, must-revalidate");
      response.set("Pragma", "no-cache");
      response.set("Expires", "0");
      response.set("Access-Control-Allow-Origin", "*");
      response.keep_alive(request.keep_alive());
      response.body() = reply_text;
      response.prepare_payload();
      http::async_write(socket, response, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec && self->response.keep_alive()) self->read();
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<session>(std::move(socket))->read();
      }
      accept();
    });
  }

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Keep-alive synchronous clients, one thread each, sending requests one after the other for
// the time given; connections are made before the clock starts. The requests per second; each
// request's time is added to `times`.
double run_load(uint16_t port, int connections, std::chrono::milliseconds length,
                std::vector<std::chrono::nanoseconds>& times) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<std::chrono::nanoseconds>> samples(connections);
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context ioc;
      tcp::socket socket(ioc);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      socket.set_option(tcp::no_delay(true));
      http::request<http::empty_body> request(http::verb::get, "/bench/ack?seq=1", 11);
      request.set(http::field::host, "127.0.0.1");
      request.set(http::field::user_agent, "api-bench");
      request.set(http::field::accept, "application/json");
      beast::flat_buffer buffer;
      auto& mine = samples[c];
      mine.reserve(1 << 20);
      ++ready;
      while (!go) std::this_thread::yield();
      while (!stop) {
        const auto sent = clock_type::now();
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        mine.push_back(clock_type::now() - sent);
      }
    });
  }
  while (ready < connections) std::this_thread::yield();
  const auto begin = clock_type::now();
  go = true;
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
  std::size_t count = 0;
  for (auto& s : samples) {
    count += s.size();
    times.insert(times.end(), s.begin(), s.end());
  }
  return static_cast<double>(count) / seconds;
}

// Arguments: connections, debug records on (1) or off (0).
void BM_api_server_against_bare_beast(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool debug = state.range(1) != 0;
  const uint16_t port = api_port();
  bare_server bare;
  log_set_filter(debug ? 1 : 3);

  constexpr auto warm_up = std::chrono::seconds(1);
  constexpr int slices = 5;
  constexpr auto slice = std::chrono::seconds(2);  // 10 s for each server, alternating
  for (auto _ : state) {
    std::vector<std::chrono::nanoseconds> am_times, bare_times;
    run_load(port, connections, warm_up, am_times);
    run_load(bare.port(), connections, warm_up, bare_times);
    am_times.clear();
    bare_times.clear();
    double am_rate = 0, bare_rate = 0;
    for (int i = 0; i < slices; ++i) {
      am_rate += run_load(port, connections, slice, am_times) / slices;
      bare_rate += run_load(bare.port(), connections, slice, bare_times) / slices;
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
