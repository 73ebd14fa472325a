#pragma once
// The peers' stand-in: one server that plays the applications the machine talks to over the
// network (first the remote tape feeder controllers; later the device application, the
// remote vision service and the other checks), each peer on its own 127.0.0.1 port.
//
// The core knows nothing of any one peer: a peer module names the route a request belongs to
// and gives its built-in answer; scripts override that per peer and route (a queue of
// answers used in order, then a default), a request log records every exchange, and a
// transport (HTTP, or plain TCP for the stations that speak bytes) carries them. Tests run it
// in-process through this API; the program kestrane-peer-sim wraps it with a control
// listener (JSON over HTTP).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace peersim {

// What a peer does with one request: an HTTP answer, sent after a delay, or an action
// instead of it. A plain-TCP peer sends `body` as it is (nothing when empty), in one send or,
// with `split_at`, in two with `split_pause` between; `status` and `headers` mean nothing
// there. Its actions: close (at its connection event: at once; at a request: after it, with
// no reply), hold (silent until dropped) and raw (the bytes, then close).
struct answer {
  enum class action { none, close, hold, raw };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  action act = action::none;
  std::string raw;          // action::raw: these bytes, then close
  bool repeat = false;      // a scripted answer that stays at the head of its queue
  bool keep_alive = false;  // keep the connection open after the answer
  std::size_t split_at = 0;  // plain TCP: the first send's bytes (0: one send)
  std::chrono::milliseconds split_pause{0};
  // Set by the core, never by a script: the fault switch (sim/faults) that was on when the
  // request came; the answer waits, silent, while that switch stays on, then goes out.
  std::string silent_while;

  // {"status", "headers": {name: value}, "body", "delay_ms", "action": "close"|"hold"|"raw",
  //  "raw", "repeat", "keep_alive", "split_at", "split_pause_ms"}; throws
  //  std::invalid_argument on a bad value.
  static answer from_json(const Json::Value& v);
  Json::Value to_json() const;
};

const char* action_name(answer::action a);

// A JSON value as one line.
std::string compact_json(const Json::Value& v);
// Ready answers for the modules: a JSON body (one line) or a plain text one, with that status.
answer json_answer(int status, const Json::Value& body);
answer text_answer(int status, const std::string& body);
// The UPS page's path, and its answer reporting this input voltage (the page's own text).
extern const char* const ups_monitor_page;
answer ups_page_answer(const std::string& volts);

// POSTs JSON settings to a module's own settings route (not part of the peer's interface) on
// 127.0.0.1:<port>; the reply's status and body. A Boost system error when it cannot be reached.
std::pair<int, std::string> post_settings(uint16_t port, const std::string& target, const Json::Value& settings);

// A plain-TCP peer's requests: one for each accepted connection (method "CONNECT", nothing
// else), then one for each segment received (method "DATA", the exact bytes in `body`).
inline constexpr const char* tcp_connect_method = "CONNECT";
inline constexpr const char* tcp_data_method = "DATA";

struct request {
  std::string method;
  std::string target;  // path and query exactly as received
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  // The value of the first header of that name (any case); empty when there is none.
  std::string header(const std::string& name) const;
};

// One peer's behaviour: which route a request belongs to and the answer it gives unscripted.
class peer_module {
 public:
  virtual ~peer_module() = default;
  virtual std::string kind() const = 0;
  virtual std::string route(const request& r) const = 0;
  virtual answer default_answer(const request& r) const = 0;
  // True for a peer that speaks plain TCP instead of HTTP.
  virtual bool plain_tcp() const { return false; }
  // What the request log keeps of the request besides method and target (null: nothing).
  virtual Json::Value describe(const request& r) const {
    (void)r;
    return Json::Value();
  }
  // The fault switch that silences this peer's answer to the request (empty: none does).
  virtual std::string silent_fault(const request& r) const {
    (void)r;
    return "";
  }
  // Settings of the module's own, given by a script's "settings" member; a kind that has none
  // refuses them (std::invalid_argument).
  virtual void configure(const Json::Value& settings);
};

// Makes the module of a kind ("feeder"); null for a kind not known.
std::unique_ptr<peer_module> make_module(const std::string& kind);

// One request as the peer saw it. Times are microseconds since the server started; `done_us`
// is when the answer started out (or the connection was dropped), -1 while it is pending
// (delayed, held).
struct log_entry {
  std::string peer;
  uint64_t connection = 0;
  std::string method;
  std::string target;
  int64_t arrived_us = 0;
  int64_t done_us = -1;
  int status = 0;      // the status sent, 0 for an action
  std::string action;  // "", "close", "hold", "raw"; "silent" while a fault switch held it
  Json::Value detail;  // the module's description of the request, null when none
  std::string received;  // plain TCP: the exact bytes of the segment ("" for a connection)
  Json::Value to_json() const;
};

class server {
 public:
  server();
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Adds a peer listening on 127.0.0.1 (port 0: a free one) and returns its port. Throws
  // std::invalid_argument for an unknown kind or a name in use, std::runtime_error when the
  // port cannot be bound.
  uint16_t add_peer(const std::string& name, const std::string& kind, uint16_t port = 0);
  uint16_t port(const std::string& name) const;

  // Scripts: answers queued for a peer's route, used in order; then the route's default
  // (set here, else the module's).
  void enqueue(const std::string& peer, const std::string& route, std::vector<answer> answers);
  void set_default(const std::string& peer, const std::string& route, const answer& a);
  // {"peers": {name: {"kind", "port", "routes": {route: {"queue": [...], "default": {...}}},
  //                   "settings": {...}}}}:
  // adds the peers not there yet, applies their routes, then hands each peer's "settings" to
  // its module (a module that refuses them leaves the peers and routes as applied).
  void apply_json(const Json::Value& script);

  // Stops listening (connects are refused) and listens again on the same port. A plain-TCP
  // peer also closes its open connections, as a station that went down.
  void refuse(const std::string& peer);
  void accept(const std::string& peer);

  // Drops scripts, the log and held connections; every peer listens again.
  void reset();

  std::vector<log_entry> log() const;
  Json::Value log_json() const;
  void clear_log();

  // The control listener (JSON over HTTP) for a program run from outside; returns its port.
  uint16_t start_control(uint16_t port = 0);
  // {"ready": true, "control": port, "peers": {name: port}}
  Json::Value ready_json() const;

  // Closes every listener and connection; the server cannot be used afterwards.
  void stop();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace peersim
