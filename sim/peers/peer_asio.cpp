// The listening side every transport shares: accept, refuse, listen again, held connections.
#include "peer_asio.h"

#include "fault_switch.h"

#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace peersim {

namespace asio = boost::asio;

// Four threads run one context, and the work guard in impl keeps run() from returning while
// nothing is pending. Handlers of different connections can therefore run in parallel, so state
// they share needs a strand or a mutex.
io_runtime::io_runtime() : impl_(std::make_unique<impl>()) {
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->context.run(); });
}

io_runtime::~io_runtime() { stop(); }

void io_runtime::stop() {
  // The destructor calls stop() again after an explicit stop, and call_once turns that into a
  // no-op. Must not be called on a pool thread, which would then join itself.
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
  // The lambda borrows f and done by reference, which works only because this frame waits in
  // get(). The caller must not be on the strand already, and the runtime must still be running, or
  // the wait has no end.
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

}  // namespace

asio_listener::asio_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler)
    : io_(io.get()), handler_(std::move(handler)), strand_(asio::make_strand(io_.context)) {}

void asio_listener::open(uint16_t port) {
  run_on(strand_, [&] { listen(port); });
}

void asio_listener::refuse() {
  run_on(strand_, [&] {
    if (acceptor_) {
      boost::system::error_code ec;
      // Closing ends the pending async_accept with an error, on which accept_loop returns.
      // Connections already accepted go on, and port_ is kept for accept().
      acceptor_->close(ec);
      acceptor_.reset();
    }
  });
}

void asio_listener::accept() {
  run_on(strand_, [&] {
    if (!acceptor_) listen(port_);
  });
}

void asio_listener::drop_held() {
  std::lock_guard<std::mutex> lock(held_mutex_);
  // The count rises under the mutex that hold() takes to compare and insert, so a hold either sees
  // the new count or is already in the list cancelled below.
  ++drops_;
  // A timer may not be used from two threads at once, so the cancel runs on its connection's own
  // executor.
  for (auto& timer : held_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void asio_listener::close_stopped() {
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

uint64_t asio_listener::drops_seen() {
  std::lock_guard<std::mutex> lock(held_mutex_);
  return drops_;
}

asio::awaitable<void> asio_listener::hold(uint64_t since) {
  auto executor = co_await asio::this_coro::executor;
  // A year stands for "until cancelled". The tuple token returns the cancel as an error code, not
  // as an exception.
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::hours(24 * 365));
  std::list<std::shared_ptr<asio::steady_timer>>::iterator where;
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    if (drops_ != since) co_return;
    where = held_.insert(held_.end(), timer);
  }
  co_await timer->async_wait(tuple_awaitable);
  std::lock_guard<std::mutex> lock(held_mutex_);
  held_.erase(where);
}

asio::awaitable<bool> asio_listener::silent(std::string fault, uint64_t since) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // A timer between looks, never a sleep: the runtime's threads stay free and its stop ends this.
  while (simfault::on(fault)) {
    if (drops_seen() != since) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(tuple_awaitable);
  }
  co_return true;
}

void asio_listener::listen(uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(strand_);
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor->open(where.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // Read back because port 0 lets the system choose; a later accept() then listens on that same
  // port.
  port_ = acceptor->local_endpoint().port();
  acceptor_ = acceptor;
  asio::co_spawn(strand_, accept_loop(shared_from_this(), acceptor), asio::detached);
}

asio::awaitable<void> asio_listener::accept_loop(std::shared_ptr<asio_listener> self,
                                                 std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    // A strand per socket keeps one connection's handlers in sequence while other connections
    // proceed.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(self->io_.context), tuple_awaitable);
    if (ec) {
      if (!acceptor->is_open()) co_return;  // refused or stopped
      continue;
    }
    const uint64_t id = ++self->io_.next_connection;
    // Taken before the call below moves the socket away.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, self->session(self, std::move(socket), id), asio::detached);
  }
}

}  // namespace peersim
