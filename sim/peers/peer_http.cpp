// The HTTP transport of the peers' stand-in: Beast over Asio, one coroutine per connection on
// a pool of threads, so a slow or held answer on one connection holds no other.
#include <memory>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "peer_asio.h"

namespace peersim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

class http_listener : public asio_listener {
 public:
  using asio_listener::asio_listener;

 private:
  // `self` lives in the coroutine's frame: the listener outlives every session.
  asio::awaitable<void> session(std::shared_ptr<asio_listener> self, tcp::socket socket, uint64_t id) override {
    (void)self;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
      (void)head_n;
      if (head_ec) break;
      // A client that announced its body waits for the interim answer before sending it
      // (libcurl for a second), so every peer gives it at once.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        auto [continue_ec, continue_n] = co_await http::async_write(stream, go_on, tuple_awaitable);
        (void)continue_n;
        if (continue_ec) break;
      }
      auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      (void)n;
      if (read_ec) break;
      http::request<http::string_body> req = parser.release();

      request r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      const uint64_t since = drops_seen();
      int64_t ticket = -1;
      answer a;
      try {
        a = handler_->on_request(id, r, ticket);
      } catch (const std::exception& e) {
        a = answer{};
        a.status = 500;
        a.body = e.what();
      }
      auto executor = co_await asio::this_coro::executor;
      if (a.delay.count() > 0) {
        asio::steady_timer timer(executor, a.delay);
        co_await timer.async_wait(tuple_awaitable);
      }
      if (!a.silent_while.empty() && !co_await silent(a.silent_while, since)) {
        handler_->on_done(ticket);
        break;
      }

      if (a.act == answer::action::close) {
        handler_->on_done(ticket);
        break;
      }
      if (a.act == answer::action::hold) {
        co_await hold(since);
        handler_->on_done(ticket);
        break;
      }
      if (a.act == answer::action::raw) {
        // Marked before the bytes go out, so a client's next request is never logged as
        // arriving before this answer was sent.
        handler_->on_done(ticket);
        co_await asio::async_write(stream, asio::buffer(a.raw), tuple_awaitable);
        break;
      }

      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      for (const auto& [name, value] : a.headers) res.set(name, value);
      res.body() = a.body;
      res.keep_alive(a.keep_alive);
      res.prepare_payload();
      handler_->on_done(ticket);
      auto [write_ec, written] = co_await http::async_write(stream, res, tuple_awaitable);
      (void)written;
      if (write_ec || !a.keep_alive) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

}  // namespace

std::shared_ptr<listener> make_http_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler,
                                             uint16_t port) {
  auto l = std::make_shared<http_listener>(io, std::move(handler));
  l->open(port);
  return l;
}

std::pair<int, std::string> post_settings(uint16_t port, const std::string& target, const Json::Value& settings) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = compact_json(settings);
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return {static_cast<int>(res.result_int()), res.body()};
}

}  // namespace peersim
