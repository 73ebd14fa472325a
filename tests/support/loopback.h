#pragma once
// A plain TCP connection to a stand-in on 127.0.0.1, for tests that write requests byte for
// byte and read what comes back. Reads give up after 10 s of silence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class loopback_connection {
 public:
  explicit loopback_connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~loopback_connection() { ::close(fd_); }
  loopback_connection(const loopback_connection&) = delete;
  loopback_connection& operator=(const loopback_connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Sends the pieces one by one with a pause between them, so the peer reads them apart.
  void send_in_pieces(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      send(pieces[i]);
    }
  }
  // Ends the connection with a reset (SO_LINGER 0) rather than an orderly close.
  void reset() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  // Whether the peer has closed (or reset) the connection; what it sent first is kept.
  bool peer_closed() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      text_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& text() const { return text_; }
  // Reads until the text holds `until` or the peer closes (or 10 s pass); the whole text so far.
  std::string read(const std::string& until = "") {
    char buffer[4096];
    while (until.empty() || text_.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text_.append(buffer, static_cast<size_t>(n));
    }
    return text_;
  }
  // One receive, of what is there or comes within `wait_ms` (the 10 s read time-out when 0):
  // its bytes, empty when nothing came or the peer closed.
  std::string receive_once(int wait_ms = 0) {
    if (wait_ms > 0) {
      timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (wait_ms > 0) {
      timeval tv{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string text_;
};
