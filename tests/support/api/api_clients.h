#pragma once
// Clients of the API server for tests: a plain HTTP/1.1 client, a multipart form poster and a
// WebSocket client, all on 127.0.0.1. Raw bytes go through loopback_connection (loopback.h).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace api_test {

struct http_reply {
  bool ok = false;          // a whole reply was read
  int status = 0;
  std::string reason;       // "OK", "Not Found", "Internal error."
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  // The value of the first header of this name (any case); empty when missing.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// A keep-alive HTTP/1.1 connection; every request is answered before the next is sent.
class http_client {
 public:
  explicit http_client(uint16_t port);
  ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;
  bool connected() const;
  http_reply request(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// One request on a connection of its own.
http_reply http_request(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// A multipart/form-data body as hosts send it: one part per field with its content-disposition,
// CR LF lines, the closing delimiter last.
inline std::string form_data_body(const std::string& boundary,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

// A POST of multipart/form-data fields through libcurl (its global set-up: curl_environment.h).
http_reply post_form(uint16_t port, const std::string& target, const std::map<std::string, std::string>& fields);

struct ws_received {
  std::string text;
  bool binary = false;
};

// A WebSocket client. Reads run on a thread of its own into a queue the test takes from; a
// stalled client reads nothing (and has a small receive buffer) until resumed.
class ws_client {
 public:
  struct options {
    std::string path = "/";
    bool deflate = false;       // offer permessage-deflate
    bool stalled = false;       // read nothing until resume()
    int receive_buffer = 0;     // SO_RCVBUF before connecting; 0: the system's
    bool answer_pings = true;
  };
  explicit ws_client(uint16_t port);
  ws_client(uint16_t port, options opts);
  ~ws_client();
  ws_client(const ws_client&) = delete;
  ws_client& operator=(const ws_client&) = delete;

  bool connected() const;
  bool send(const std::string& text, bool binary = false);
  // The next message within the (scaled) bound; none when nothing came or the connection ended.
  std::optional<ws_received> receive(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits (scaled bound) for a message with this text, dropping the ones before it; the
  // texts dropped are added to `skipped` when given.
  bool receive_until(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10),
                     std::vector<std::string>* skipped = nullptr);
  void resume();
  // Whether the connection has ended (within the scaled bound), and how.
  bool wait_closed(std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool closed() const;
  bool closed_by_frame() const;  // a close frame came; false for an abrupt end
  // Ends the TCP connection with a reset, no close frame.
  void reset();
  // Sends a close frame and waits for the peer's.
  void close();

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace api_test
