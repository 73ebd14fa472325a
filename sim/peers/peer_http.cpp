// The HTTP transport of the peers' stand-in: Beast over Asio, one coroutine per connection on
// a pool of threads, so a slow or held answer on one connection holds no other.
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "peer_transport.h"

namespace peersim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct io_runtime::impl {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<uint64_t> next_connection{0};
  std::once_flag stopped;
};

io_runtime::io_runtime() : impl_(std::make_unique<impl>()) {
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->context.run(); });
}

io_runtime::~io_runtime() { stop(); }

void io_runtime::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& t : impl_->threads) t.join();
  });
}

namespace {

// Runs f on the strand and waits for it, so listener state is touched on one strand only.
template <typename Strand, typename F>
void run_on(Strand& strand, F f) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(strand, [&] {
    try {
      f();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  future.get();
}

class http_listener : public listener, public std::enable_shared_from_this<http_listener> {
 public:
  http_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler)
      : io_(io.get()), handler_(std::move(handler)), strand_(asio::make_strand(io_.context)) {}

  void open(uint16_t port) {
    run_on(strand_, [&] { listen(port); });
  }

  uint16_t port() const override { return port_; }

  void refuse() override {
    run_on(strand_, [&] {
      if (acceptor_) {
        boost::system::error_code ec;
        acceptor_->close(ec);
        acceptor_.reset();
      }
    });
  }

  void accept() override {
    run_on(strand_, [&] {
      if (!acceptor_) listen(port_);
    });
  }

  void drop_held() override {
    std::lock_guard<std::mutex> lock(held_mutex_);
    for (auto& timer : held_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  void close_stopped() override {
    if (acceptor_) {
      boost::system::error_code ec;
      acceptor_->close(ec);
    }
  }

 private:
  void listen(uint16_t port) {
    auto acceptor = std::make_shared<tcp::acceptor>(strand_);
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    boost::system::error_code ec;
    acceptor->open(where.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    port_ = acceptor->local_endpoint().port();
    acceptor_ = acceptor;
    asio::co_spawn(strand_, accept_loop(shared_from_this(), acceptor), asio::detached);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<http_listener> self, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(self->io_.context), tuple_awaitable);
      if (ec) {
        if (!acceptor->is_open()) co_return;  // refused or stopped
        continue;
      }
      const uint64_t id = ++self->io_.next_connection;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(self, std::move(socket), id), asio::detached);
    }
  }

  static asio::awaitable<void> session(std::shared_ptr<http_listener> self, tcp::socket socket, uint64_t id) {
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
      int64_t ticket = -1;
      answer a;
      try {
        a = self->handler_->on_request(id, r, ticket);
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

      if (a.act == answer::action::close) {
        self->handler_->on_done(ticket);
        break;
      }
      if (a.act == answer::action::hold) {
        auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::hours(24 * 365));
        std::list<std::shared_ptr<asio::steady_timer>>::iterator where;
        {
          std::lock_guard<std::mutex> lock(self->held_mutex_);
          where = self->held_.insert(self->held_.end(), timer);
        }
        co_await timer->async_wait(tuple_awaitable);
        {
          std::lock_guard<std::mutex> lock(self->held_mutex_);
          self->held_.erase(where);
        }
        self->handler_->on_done(ticket);
        break;
      }
      if (a.act == answer::action::raw) {
        // Marked before the bytes go out, so a client's next request is never logged as
        // arriving before this answer was sent.
        self->handler_->on_done(ticket);
        co_await asio::async_write(stream, asio::buffer(a.raw), tuple_awaitable);
        break;
      }

      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      for (const auto& [name, value] : a.headers) res.set(name, value);
      res.body() = a.body;
      res.keep_alive(a.keep_alive);
      res.prepare_payload();
      self->handler_->on_done(ticket);
      auto [write_ec, written] = co_await http::async_write(stream, res, tuple_awaitable);
      (void)written;
      if (write_ec || !a.keep_alive) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  io_runtime::impl& io_;
  std::shared_ptr<exchange_handler> handler_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;  // on the strand only
  std::atomic<uint16_t> port_{0};
  std::mutex held_mutex_;
  std::list<std::shared_ptr<asio::steady_timer>> held_;
};

}  // namespace

std::shared_ptr<listener> make_http_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler,
                                             uint16_t port) {
  auto l = std::make_shared<http_listener>(io, std::move(handler));
  l->open(port);
  return l;
}

}  // namespace peersim
