#pragma once
// What the peers' transports share over Asio: the runtime's threads, a listening socket on
// 127.0.0.1 that can refuse and listen again, and the connections held without an answer. A
// transport adds the session it runs on each accepted connection. Only the transports' .cpp
// files include this header.
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_transport.h"

namespace peersim {

struct io_runtime::impl {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<uint64_t> next_connection{0};
  std::once_flag stopped;
};

class asio_listener : public listener, public std::enable_shared_from_this<asio_listener> {
 public:
  using tcp = boost::asio::ip::tcp;

  asio_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler);

  // Listens on 127.0.0.1:port (0: a free one); throws std::runtime_error when it cannot.
  void open(uint16_t port);

  uint16_t port() const override { return port_; }
  void refuse() override;
  void accept() override;
  void drop_held() override;
  void close_stopped() override;

 protected:
  // Runs one accepted connection to its end; `self` keeps the listener alive meanwhile.
  virtual boost::asio::awaitable<void> session(std::shared_ptr<asio_listener> self, tcp::socket socket,
                                               uint64_t id) = 0;
  // The count of drop_held calls so far: a connection reads it before it hands its request to the
  // core and gives it to hold, so a drop between the request's logging and the hold still ends it.
  uint64_t drops_seen();
  // Waits silently until drop_held (or the runtime's end); at once when a drop came after `since`.
  boost::asio::awaitable<void> hold(uint64_t since);
  // Waits silently while the fault switch `fault` is on; true once it is off, false when a
  // drop came after `since` (the connection is then closed unanswered). The runtime's end
  // never waits on it.
  boost::asio::awaitable<bool> silent(std::string fault, uint64_t since);

  io_runtime::impl& io_;
  std::shared_ptr<exchange_handler> handler_;

 private:
  void listen(uint16_t port);
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<asio_listener> self,
                                                  std::shared_ptr<tcp::acceptor> acceptor);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;  // on the strand only
  std::atomic<uint16_t> port_{0};
  std::mutex held_mutex_;
  std::list<std::shared_ptr<boost::asio::steady_timer>> held_;
  uint64_t drops_ = 0;  // under held_mutex_
};

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace peersim
