#include "engine/lighthouse.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include "config/config.h"
#include "core/debug.h"
#include "core/io_service.h"

namespace {

using boost::asio::ip::udp;
using boost::system::error_code;

// One receive, then one send of what came, then the next receive; never two operations at
// once. Each handler holds the server, so it lives while an operation is pending.
class server : public std::enable_shared_from_this<server> {
 public:
  server(boost::asio::io_context& io, uint16_t port) : socket_(io, udp::endpoint(udp::v4(), port)) {
    BOT_LOG(debug) << "start listening.";
  }

  // The first receive; apart from the constructor, which cannot hand itself to a handler yet.
  void listen() { receive(); }

  // Ends the chain: no operation starts after this, and the pending one ends cancelled.
  // Returns the shutdown's failure, if any; the socket is closed whatever it was.
  error_code close() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    error_code shutdown_error;
    socket_.shutdown(udp::socket::shutdown_both, shutdown_error);
    error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
    return shutdown_error;
  }

  void lighthouse_on_receive(const error_code& error, std::size_t length) {
    // Only the stop cancels: the echo ends there, as it was asked to.
    if (error == boost::asio::error::operation_aborted) {
      BOT_LOG(debug) << "lighthouse: the stop ended the receive.";
      return;
    }
    // A failed receive or an empty datagram (which any host can send) does not end the echo.
    if (error || length == 0) {
      BOT_LOG(error) << "lighthouse read error: " << error.message();
      receive();
      return;
    }
    BOT_LOG(debug) << "lighthouse / data: " << log_quote(std::string_view(data_.data(), length));
    BOT_LOG(debug) << "lighthouse / length: " << length;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    socket_.async_send_to(boost::asio::buffer(data_.data(), length), sender_,
                          [self = shared_from_this()](const error_code& e, std::size_t n) {
                            self->lighthouse_on_send(e, n);
                          });
  }

  void lighthouse_on_send(const error_code& error, std::size_t length) {
    if (error == boost::asio::error::operation_aborted) {
      BOT_LOG(debug) << "lighthouse: the stop ended the send.";
      return;
    }
    if (error || length == 0) {
      BOT_LOG(error) << "lighthouse send error: " << error.message();
    } else {
      BOT_LOG(debug) << "lighthouse \\ data: " << log_quote(std::string_view(data_.data(), length));
      BOT_LOG(debug) << "lighthouse \\ length: " << length;
    }
    receive();
  }

 private:
  void receive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    socket_.async_receive_from(boost::asio::buffer(data_), sender_,
                               [self = shared_from_this()](const error_code& e, std::size_t n) {
                                 self->lighthouse_on_receive(e, n);
                               });
  }

  // The socket between its handlers and the thread that stops it.
  std::mutex mutex_;
  bool stopped_ = false;
  udp::socket socket_;
  // Written by the pending receive, read once it has completed.
  udp::endpoint sender_;
  std::array<char, 1024> data_{};
};

std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<server>& current() {
  static std::shared_ptr<server> s;
  return s;
}

// Closes the echo taken out of the current reference; raises the shutdown's failure except the
// one every unconnected UDP socket gives.
void close_server(const std::shared_ptr<server>& s) {
  if (!s) return;
  const error_code error = s->close();
  if (error && error != boost::asio::error::not_connected) throw boost::system::system_error(error);
}

}  // namespace

int lighthouse_start() {
  const int port = conf_discovery_port();
  BOT_LOG(debug) << "lighthouse uses port: " << port;
  if (port < 0 || port > 65535)
    throw boost::system::system_error(boost::asio::error::invalid_argument, "discovery_port " + std::to_string(port));
  std::lock_guard<std::mutex> lock(current_mutex());
  // An echo left running would keep itself alive through its pending receive and the port.
  close_server(std::exchange(current(), nullptr));
  auto s = std::make_shared<server>(io_service(), static_cast<uint16_t>(port));
  s->listen();
  current() = std::move(s);
  return 0;
}

void lighthouse_stop() {
  BOT_LOG(debug) << "stopping lighthouse.";
  {
    std::lock_guard<std::mutex> lock(current_mutex());
    close_server(std::exchange(current(), nullptr));
  }
  BOT_LOG(debug) << "lighthouse stopped.";
}
