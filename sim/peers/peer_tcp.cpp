// The plain-TCP transport of the peers' stand-in: every accepted connection and every segment
// received on it is a request to the core, answered with bytes (or an action) on the same
// connection. One coroutine per connection, as over HTTP.
#include <array>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "peer_asio.h"

namespace peersim {

namespace asio = boost::asio;

namespace {

class tcp_listener : public asio_listener {
 public:
  using asio_listener::asio_listener;

  // A station that goes down drops its connections too, not only its listening socket.
  void refuse() override {
    asio_listener::refuse();
    drop_held();
    std::lock_guard<std::mutex> lock(open_mutex_);
    for (auto& weak : open_)
      if (auto socket = weak.lock())
        asio::post(socket->get_executor(), [socket] {
          boost::system::error_code ec;
          socket->shutdown(tcp::socket::shutdown_both, ec);
          socket->close(ec);
        });
  }

 private:
  // `self` lives in the coroutine's frame: the listener outlives every session.
  asio::awaitable<void> session(std::shared_ptr<asio_listener> self, tcp::socket accepted, uint64_t id) override {
    (void)self;
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    std::list<std::weak_ptr<tcp::socket>>::iterator where;
    {
      std::lock_guard<std::mutex> lock(open_mutex_);
      where = open_.insert(open_.end(), socket);
    }
    // Requests are named locals: g++ 12 mishandles temporaries inside a co_await expression.
    const request connected{tcp_connect_method, "", "", {}};
    bool open = co_await respond(*socket, id, connected);
    std::array<char, 4096> buffer{};
    while (open) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), tuple_awaitable);
      if (ec) break;
      const request segment{tcp_data_method, "", std::string(buffer.data(), n), {}};
      open = co_await respond(*socket, id, segment);
    }
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
    std::lock_guard<std::mutex> lock(open_mutex_);
    open_.erase(where);
  }

  // Does what the core says to one request; false when the connection is to close.
  asio::awaitable<bool> respond(tcp::socket& socket, uint64_t id, const request& r) {
    const uint64_t since = drops_seen();
    int64_t ticket = -1;
    answer a;
    bool failed = false;
    try {
      a = handler_->on_request(id, r, ticket);
    } catch (const std::exception&) {
      failed = true;  // the server is going away
    }
    if (failed) co_return false;
    auto executor = co_await asio::this_coro::executor;
    if (a.delay.count() > 0) {
      asio::steady_timer timer(executor, a.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    switch (a.act) {
      case answer::action::close:
        handler_->on_done(ticket);
        co_return false;
      case answer::action::hold:
        co_await hold(since);
        handler_->on_done(ticket);
        co_return false;
      case answer::action::raw:
        handler_->on_done(ticket);
        co_await asio::async_write(socket, asio::buffer(a.raw), tuple_awaitable);
        co_return false;
      case answer::action::none:
        break;
    }
    // Marked before the bytes go out, so a client's next request is never logged as arriving
    // before this answer was sent.
    handler_->on_done(ticket);
    if (a.body.empty()) co_return true;
    std::string_view rest = a.body;
    if (a.split_at > 0 && a.split_at < rest.size()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(rest.substr(0, a.split_at)), tuple_awaitable);
      (void)n;
      if (ec) co_return false;
      rest.remove_prefix(a.split_at);
      asio::steady_timer pause(executor, a.split_pause);
      co_await pause.async_wait(tuple_awaitable);
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(rest), tuple_awaitable);
    (void)n;
    co_return !ec;
  }

  std::mutex open_mutex_;
  std::list<std::weak_ptr<tcp::socket>> open_;
};

}  // namespace

std::shared_ptr<listener> make_tcp_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler,
                                            uint16_t port) {
  auto l = std::make_shared<tcp_listener>(io, std::move(handler));
  l->open(port);
  return l;
}

}  // namespace peersim
