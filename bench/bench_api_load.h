#pragma once
// Load on an API server for benchmarks: a bare Beast server to measure against (one thread,
// every request answered with one reply under the JSON headers), and keep-alive clients, one
// thread each, sending one request over and over.
#include <atomic>
#include <cstdio>
#include <chrono>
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

namespace bench_load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// The bare server: one thread, every request answered with the reply text.
class bare_server {
 public:
  explicit bare_server(std::string reply_text)
      : reply_text_(std::move(reply_text)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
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
    session(tcp::socket s, const std::string& text) : socket(std::move(s)), reply_text(text) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    const std::string& reply_text;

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
        std::make_shared<session>(std::move(socket), reply_text_)->read();
      }
      accept();
    });
  }

  std::string reply_text_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Keep-alive synchronous clients, one thread each, sending the request over and over for the
// time given; connections are made before the clock starts. The requests per second; each
// request's time is added to `times`.
inline double run_load(uint16_t port, int connections, std::chrono::milliseconds length,
                       std::vector<std::chrono::nanoseconds>& times, const http::request<http::string_body>& request) {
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

// A request as the benchmarks' clients send it; a body goes with its content type.
inline http::request<http::string_body> request(http::verb verb, const std::string& target, const std::string& body = {},
                                                const std::string& content_type = {}) {
  http::request<http::string_body> r(verb, target, 11);
  r.set(http::field::host, "127.0.0.1");
  r.set(http::field::user_agent, "api-bench");
  r.set(http::field::accept, "application/json");
  if (!content_type.empty()) r.set(http::field::content_type, content_type);
  r.body() = body;
  if (!body.empty() || verb == http::verb::post) r.prepare_payload();
  return r;
}

// Requests per second on one keep-alive connection over two seconds, after a short warm-up,
// with the 99th percentile of the round trips; printed as "<what>: N requests/s ...".
inline void round_trips(benchmark::State& state, uint16_t port, const http::request<http::string_body>& request,
                        const char* what) {
  for (auto _ : state) {
    std::vector<std::chrono::nanoseconds> times;
    run_load(port, 1, std::chrono::milliseconds(200), times, request);
    times.clear();
    const double rate = run_load(port, 1, std::chrono::seconds(2), times, request);
    state.SetIterationTime(2.0);
    state.counters["per_s"] = rate;
    state.counters["p99_us"] = bench_p99_us(times);
    std::printf("%s: %.0f requests/s on one keep-alive connection\n", what, rate);
    std::fflush(stdout);
  }
}

}  // namespace bench_load
