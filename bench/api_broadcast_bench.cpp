// Broadcast fan-out: 100 WebSocket clients, each reading on a thread of its own, and 1000
// messages published from another thread; the time from the first publish to the last
// delivery, with every client reading and with one more client that reads nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_api.h"
#include "bench_env.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_broadcast_bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr int client_count = 100;
constexpr int message_count = 1000;
const std::string end_text = "fan-out-bench-end";

uint16_t api_port() {
  return bench_api_server([] { bench_env_open("api-broadcast-bench-%%%%-%%%%"); });
}

// Counts what every reading client receives; the one that completes the expected total wakes
// the publisher.
struct delivery_count {
  std::atomic<long> delivered{0};
  std::atomic<long> expected{-1};
  std::mutex mutex;
  std::condition_variable done;

  void add() {
    if (++delivered == expected.load()) {
      std::lock_guard<std::mutex> lock(mutex);
      done.notify_all();
    }
  }
  // False when the deliveries stopped short (a message dropped for a reader).
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(60), [&] { return delivered.load() >= expected.load(); });
  }
};

class ws_peer {
 public:
  // A stalled peer has a small receive buffer and never reads.
  ws_peer(uint16_t port, bool stalled) : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (stalled) socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/");
  }
  ~ws_peer() {
    if (reader_.joinable()) reader_.join();
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }
  void read_into(delivery_count& count) {
    reader_ = std::thread([this, &count] {
      beast::flat_buffer buffer;
      beast::error_code ec;
      for (;;) {
        ws_.read(buffer, ec);
        if (ec) return;
        const bool end = beast::buffers_to_string(buffer.data()) == end_text;
        buffer.consume(buffer.size());
        if (end) return;
        count.add();
      }
    });
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::thread reader_;
};

// Argument: the number of stalled clients besides the readers (0 or 1).
void BM_broadcast_fan_out(benchmark::State& state) {
  const uint16_t port = api_port();
  delivery_count count;
  std::vector<std::unique_ptr<ws_peer>> readers;
  for (int i = 0; i < client_count; ++i) {
    readers.push_back(std::make_unique<ws_peer>(port, false));
    readers.back()->read_into(count);
  }
  std::vector<std::unique_ptr<ws_peer>> stalled;
  for (int i = 0; i < state.range(0); ++i) stalled.push_back(std::make_unique<ws_peer>(port, true));
  // An event as the system publishes them, about 200 bytes of JSON.
  const std::string message = "{\"action\":\"fan_out\",\"detail\":\"" + std::string(170, 'd') + "\"}";

  for (auto _ : state) {
    count.delivered = 0;
    count.expected = static_cast<long>(client_count) * message_count;
    const auto begin = clock_type::now();
    for (int i = 0; i < message_count; ++i) am_broadcast(message);
    if (!count.wait()) {
      state.SkipWithError("a reader did not get every message");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - begin).count());
  }
  state.counters["deliveries"] = static_cast<double>(client_count) * message_count;
  am_broadcast(end_text);
  readers.clear();
  stalled.clear();
}
BENCHMARK(BM_broadcast_fan_out)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace api_broadcast_bench
