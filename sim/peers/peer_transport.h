#pragma once
// Between the peers' core and the transports that carry their bytes. A transport accepts
// connections on 127.0.0.1, reads requests, asks its handler what to do and does it; the
// handler (the core) keeps scripts and the log. Plain header: the network library stays in
// the transports' .cpp files.
#include <cstdint>
#include <memory>

#include "peer_sim.h"

namespace peersim {

class exchange_handler {
 public:
  virtual ~exchange_handler() = default;
  // The answer for a request; `ticket` names the exchange for on_done (-1: not logged).
  virtual answer on_request(uint64_t connection, const request& r, int64_t& ticket) = 0;
  // The answer went out, or the connection was dropped instead.
  virtual void on_done(int64_t ticket) = 0;
};

// The threads that run every transport of one server.
class io_runtime {
 public:
  io_runtime();
  ~io_runtime();
  void stop();  // closes everything and joins the threads
  struct impl;
  impl& get() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

class listener {
 public:
  virtual ~listener() = default;
  virtual uint16_t port() const = 0;
  virtual void refuse() = 0;     // stop listening; connects are refused
  virtual void accept() = 0;     // listen again on the same port
  virtual void drop_held() = 0;  // close the connections held without an answer
  // Closes the listening socket once the runtime's threads have stopped.
  virtual void close_stopped() = 0;
};

// HTTP/1.1; throws std::runtime_error when the port cannot be bound.
std::shared_ptr<listener> make_http_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler,
                                             uint16_t port);
// Plain TCP: a request for each connection and each received segment (see peer_sim.h);
// throws std::runtime_error when the port cannot be bound.
std::shared_ptr<listener> make_tcp_listener(io_runtime& io, std::shared_ptr<exchange_handler> handler,
                                            uint16_t port);

}  // namespace peersim
