// The one HTTP client: what a request's option list makes of an exchange, how each stage's
// failure reaches the caller, and the reply's limit. The peer is a one-answer server on
// 127.0.0.1 in this process.
#include "core/remote_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/curl_environment.h"

namespace {

// Answers each connection with the same bytes, after reading the request's head.
class canned_server {
 public:
  explicit canned_server(std::string answer) : answer_(std::move(answer)), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<size_t>(n));
        }
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~canned_server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string answer_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct seen_failure {
  remote_stage stage;
  std::string what;
  int code;
};

// A failure callback that records and returns, so the exchange goes on.
struct recorder {
  std::vector<seen_failure> seen;
  auto callback() {
    return [this](const remote_failure& f) { seen.push_back({f.stage, f.what, f.code}); };
  }
};

TEST(RemoteQuery, TheFeederRequestReadsStatusHeaderAndBody) {
  canned_server server(http_answer(404, "no such step"));
  remote_handle handle;
  ASSERT_NE(handle.get(), nullptr);
  recorder r;
  const remote_reply reply = remote_get(handle.get(), remote_feeder_request(server.url("/g?step=1"), 4), r.callback());
  EXPECT_TRUE(r.seen.empty());
  // An error status is no transfer failure here: the caller judges it.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.header.rfind("HTTP/1.1 404 X\r\n", 0), 0u) << reply.header;
  EXPECT_EQ(reply.body, "no such step");

  // The same handle again, with an option list of another peer's: error status fails the
  // transfer, the body comes before the header in the list, IPv4 only.
  remote_request other;
  other.url = server.url("/scenarios/x");
  other.options = {remote_option::url,         remote_option::ip_resolve_v4, remote_option::error_buffer,
                   remote_option::body_sink,   remote_option::header_sink,   remote_option::timeout,
                   remote_option::fail_on_error};
  other.timeout_s = 4;
  other.fail_on_error = 1;
  const remote_reply failed = remote_get(handle.get(), other, r.callback());
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].stage, remote_stage::perform);
  EXPECT_EQ(r.seen[0].code, CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(failed.status, 0);
}

TEST(RemoteQuery, EachStageOfFailureReachesTheCaller) {
  recorder r;
  // No handle: nothing is tried.
  const remote_reply none = remote_get(nullptr, remote_feeder_request("http://127.0.0.1:1/", 4), r.callback());
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].stage, remote_stage::no_handle);
  EXPECT_EQ(none.status, 0);

  // A refused connection fails the transfer.
  r.seen.clear();
  remote_handle handle;
  remote_get(handle.get(), remote_feeder_request("http://127.0.0.1:1/", 4), r.callback());
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].stage, remote_stage::perform);
  EXPECT_EQ(r.seen[0].what, "curl_easy_perform");
  EXPECT_EQ(r.seen[0].code, CURLE_COULDNT_CONNECT);

  // A callback that raises ends the exchange there.
  EXPECT_THROW(remote_get(handle.get(), remote_feeder_request("http://127.0.0.1:1/", 4),
                          [](const remote_failure&) { throw std::runtime_error("refused"); }),
               std::runtime_error);
}

TEST(RemoteQuery, AReplyBeyondTheLimitAbortsTheTransfer) {
  canned_server server(http_answer(200, std::string(5000, 'x')));
  remote_handle handle;
  recorder r;
  remote_request request = remote_feeder_request(server.url("/"), 4);
  request.reply_limit = 4096;
  remote_get(handle.get(), request, r.callback());
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].stage, remote_stage::perform);
  EXPECT_EQ(r.seen[0].code, CURLE_WRITE_ERROR);

  r.seen.clear();
  request.reply_limit = 5000;
  const remote_reply whole = remote_get(handle.get(), request, r.callback());
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(whole.body.size(), 5000u);
}

}  // namespace
