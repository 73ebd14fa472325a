#pragma once
// A server on 127.0.0.1 at a free port, with routes the test puts into the map first, its log
// captured; every server the test started ends with the test.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/am.h"
#include "api/am_settings.h"
#include "support/api/api_clients.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/wait.h"

// A reply read off the wire byte for byte.
struct raw_reply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  std::vector<std::string> headers;  // "Name: value", in order
  std::string body;
  bool has(const std::string& line) const {
    for (const auto& h : headers)
      if (h == line) return true;
    return false;
  }
  bool has_name(const std::string& name) const {
    for (const auto& h : headers)
      if (h.compare(0, name.size() + 1, name + ":") == 0) return true;
    return false;
  }
};

// Splits the first reply off `text` (advancing it past the reply).
inline raw_reply take_reply(std::string& text) {
  raw_reply r;
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  size_t pos = text.find("\r\n");
  r.status_line = text.substr(0, pos);
  size_t length = 0;
  for (pos += 2; pos < head_end + 2;) {
    const auto end = text.find("\r\n", pos);
    const std::string line = text.substr(pos, end - pos);
    r.headers.push_back(line);
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
    pos = end + 2;
  }
  r.body = text.substr(head_end + 4, length);
  text.erase(0, std::min(text.size(), head_end + 4 + length));
  return r;
}

// A request written byte for byte, on a connection the server closes after it; `extra` holds
// whole header lines.
inline std::string request_bytes(const std::string& method, const std::string& target, const std::string& extra,
                                 const std::string& body, bool length = true) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
  if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// A JSON reply with the headers every API reply carries.
inline void expect_json_reply(const raw_reply& r, const std::string& status_line, const std::string& body) {
  EXPECT_EQ(r.status_line, status_line);
  for (const char* h : {"Content-Type: application/json", "Cache-Control: no-cache, no-store, must-revalidate",
                        "Pragma: no-cache", "Expires: 0", "Access-Control-Allow-Origin: *"})
    EXPECT_TRUE(r.has(h)) << h;
  EXPECT_EQ(r.body, body);
}

class api_fixture : public testing::Test {
 protected:
  api_fixture() {
    settings.port = 0;
    settings.address = "127.0.0.1";
    am_route_map.clear();
  }
  ~api_fixture() override { am_servers_end(); }

  // Starts a server and waits until it listens; its port.
  uint16_t start() {
    am_settings_set(settings);
    const int before = log.count("Serving ");
    am_start_http_server();
    EXPECT_TRUE(eventually([&] { return log.count("Serving ") > before; }));
    port = am_bound_port();
    return port;
  }

  void route(const std::string& path, std::optional<route_handler> get, std::optional<route_handler> post = {}) {
    am_route_map[path] = api_route_t{path, std::move(get), std::move(post)};
  }

  // Sends the bytes on a connection of its own and reads until the server closes it.
  std::string exchange(const std::string& bytes) {
    loopback_connection c(port);
    c.send(bytes);
    return c.read();
  }
  raw_reply exchange_one(const std::string& bytes) {
    std::string text = exchange(bytes);
    return take_reply(text);
  }

  // Whether the client hears a broadcast made now (the marker is unique per call).
  bool hears_broadcast(api_test::ws_client& client) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    am_broadcast(marker);
    return client.receive_until(marker);
  }

  // What "broadcast" carried to the client since the last call: everything before a unique
  // marker broadcast now.
  std::vector<std::string> broadcasts_heard(api_test::ws_client& client) {
    const std::string marker = "end-of-broadcasts-" + std::to_string(++markers_);
    am_broadcast(marker);
    std::vector<std::string> seen;
    EXPECT_TRUE(client.receive_until(marker, std::chrono::seconds(10), &seen));
    return seen;
  }

  // Whether a new connection still gets its greeting.
  bool greets() {
    const auto r = api_test::http_request(port, "GET", "/hello");
    return r.ok && r.status == 200 && r.body == "Hello World!";
  }

  log_capture log;
  am_settings settings;
  uint16_t port = 0;

 private:
  int markers_ = 0;
};
