// The discovery echo on 127.0.0.1: what comes back to whom, what does not end it, and its
// stop, start again and bind failure.
#include "engine/lighthouse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/io_service.h"
#include "support/expect.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace {

// A UDP socket of the test's own on 127.0.0.1 (port 0: a free one).
class udp_peer {
 public:
  explicit udp_peer(uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = address(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~udp_peer() { ::close(fd_); }
  udp_peer(const udp_peer&) = delete;
  udp_peer& operator=(const udp_peer&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  void send(uint16_t to, const std::string& bytes) {
    sockaddr_in a = address(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram, or nothing once `seconds` have passed; `from` is the sender's port.
  std::optional<std::string> receive(int seconds, uint16_t* from = nullptr) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buffer(4096);
    sockaddr_in a{};
    socklen_t size = sizeof a;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&a), &size);
    if (n < 0) return std::nullopt;
    if (from != nullptr) *from = ntohs(a.sin_port);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
  }

 private:
  static sockaddr_in address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_;
  bool bound_ = false;
  uint16_t port_ = 0;
};

class lighthouse : public testing::Test {
 protected:
  void SetUp() override {
    io_service_start();
    port = free_udp_port();
    machine_conf.discovery_port = port;
    ASSERT_EQ(lighthouse_start(), 0);
  }
  void TearDown() override {
    lighthouse_stop();
    io_service_stop();
    io_service_thread_join();
  }

  // What the echo sends back to a new sender for these bytes.
  std::optional<std::string> round_trip(const std::string& bytes, int wait_s = 10) {
    udp_peer host;
    host.send(port, bytes);
    uint16_t from = 0;
    auto back = host.receive(wait_s, &from);
    if (back) EXPECT_EQ(from, port);
    return back;
  }

  log_capture log;
  uint16_t port = 0;
};

TEST_F(lighthouse, EchoesEachDatagramToItsSender) {
  EXPECT_EQ(round_trip("hello"), "hello");
  const std::string full(1024, 'x');
  EXPECT_EQ(round_trip(full), full);
  EXPECT_TRUE(log.contains("lighthouse uses port: " + std::to_string(port)));
  EXPECT_TRUE(log.contains("lighthouse / data: hello"));
  EXPECT_TRUE(log.contains(as_one_line("lighthouse \\ length: 5")));
}

TEST_F(lighthouse, EmptyOrOverlongDatagramsDoNotEndIt) {
  udp_peer host;
  host.send(port, "");
  ASSERT_TRUE(eventually([&] { return log.contains("lighthouse read error: "); }));
  EXPECT_EQ(round_trip("hello"), "hello");

  std::string big(1500, 'a');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const auto back = round_trip(big);
  ASSERT_TRUE(back.has_value());
  EXPECT_LE(back->size(), 1024u);
  EXPECT_EQ(*back, big.substr(0, back->size()));
  EXPECT_EQ(round_trip("again"), "again");
}

TEST_F(lighthouse, SendersAtOnceAreAllAnswered) {
  constexpr int kSenders = 6;
  std::vector<std::optional<std::string>> answers(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i)
    threads.emplace_back([&, i] {
      udp_peer host;
      host.send(port, "host " + std::to_string(i));
      answers[i] = host.receive(10);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(answers[i], "host " + std::to_string(i));
}

TEST_F(lighthouse, StopEndsTheEchoAndStartServesAgain) {
  EXPECT_EQ(round_trip("hello"), "hello");
  EXPECT_NO_THROW(lighthouse_stop());
  EXPECT_TRUE(log.contains("stopping lighthouse."));
  EXPECT_TRUE(log.contains("lighthouse stopped."));
  // The receive pending at the stop (none when the stop came before the echo's next receive
  // started) ends cancelled, no failure, and nothing follows it.
  EXPECT_EQ(round_trip("hello", 2), std::nullopt);
  EXPECT_EQ(log.count("lighthouse read error: "), 0);
  EXPECT_EQ(log.count("lighthouse / data: "), 1);

  EXPECT_NO_THROW(lighthouse_stop());  // nothing running
  ASSERT_EQ(lighthouse_start(), 0);
  EXPECT_EQ(round_trip("hello"), "hello");
  ASSERT_EQ(lighthouse_start(), 0);  // the running echo makes way
  EXPECT_EQ(round_trip("hello"), "hello");
}

// The receive the stop cancels (the start left one pending) is the stop's own doing, not a
// failure: the log holds no error for it, as at the end of every run of the program.
TEST_F(lighthouse, TheStopLogsNoError) {
  lighthouse_stop();
  ASSERT_TRUE(eventually([&] { return log.contains("lighthouse: the stop ended the receive."); }));
  EXPECT_FALSE(log.contains("lighthouse read error"));
  EXPECT_FALSE(log.contains("lighthouse send error"));
}

TEST_F(lighthouse, APortInUseRaises) {
  lighthouse_stop();
  udp_peer holder;
  ASSERT_TRUE(holder.bound());
  machine_conf.discovery_port = holder.port();
  EXPECT_THROW(lighthouse_start(), boost::system::system_error);
  machine_conf.discovery_port = 70000;
  EXPECT_THROW(lighthouse_start(), boost::system::system_error);
}

}  // namespace
