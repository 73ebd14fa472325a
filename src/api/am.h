#pragma once
// The API server: the machine's one network front for host applications and browsers. One
// HTTP and WebSocket server on its own thread serves the routes of the route map, a greeting,
// CORS preflights and unknown paths, and keeps the WebSocket topic "broadcast" on which the
// system publishes its events and every client hears what the others send. Started at boot (or
// from Lua) and stopped at shutdown. Every route handler answers through `mg_reply_json`.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

// One HTTP request as a route handler sees it. Valid only during the handler's call.
class am_request {
 public:
  virtual ~am_request() = default;
  // The method in lower case ("get").
  virtual std::string_view method() const = 0;
  // The target up to its first "?", as sent (not decoded).
  virtual std::string_view url() const = 0;
  // The text after the first "?", as sent; empty when there is none.
  virtual std::string_view query() const = 0;
  // The value of a header, its name matched in any letter case; empty when it is missing.
  virtual std::string_view header(std::string_view name) const = 0;
  // Every header in the order sent, names in lower case.
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
};

// The reply to one request. Lives until it has ended or the client has gone away (its abort
// handler then runs). Used on the server thread only; from elsewhere hand a task over with
// `defer`.
class am_response {
 public:
  virtual ~am_response() = default;
  // "200 OK", "404 Not Found", ...: the first status written is the one sent.
  virtual am_response& write_status(std::string_view status) = 0;
  virtual bool has_status() const = 0;
  // Headers go out in the order written.
  virtual am_response& write_header(std::string_view name, std::string_view value) = 0;
  // Sends status, headers, the body's length and the body; no status written means "200 OK".
  // Nothing is sent after the end or after the client has gone.
  virtual void end(std::string_view body = {}) = 0;
  virtual bool ended() const = 0;
  virtual bool aborted() const = 0;
  // The body arrives after the handler has returned, in pieces, the last one flagged (an empty
  // body: one empty last piece). No piece follows the end of the response.
  virtual void on_data(std::function<void(std::string_view piece, bool last)> handler) = 0;
  // Runs once when the client goes away (or the body breaks a limit) before the end.
  virtual void on_aborted(std::function<void()> handler) = 0;
  // Runs the task on this response's server loop, after what is queued there; callable from
  // any thread while the response lives. Does nothing once that server has ended.
  virtual void defer(std::function<void()> task) = 0;
};

// A route handler: answers now through the response or attaches handlers that answer later.
using route_handler = std::function<void(am_response*, am_request*)>;

// One API route: its name, an optional GET handler and an optional POST handler.
struct api_route_t {
  std::string name;
  std::optional<route_handler> get_handler;
  std::optional<route_handler> post_handler;
};

// Full request path → route, ordered by the bytes of the path. The server copies it at start.
extern std::map<std::string, api_route_t> am_route_map;

// Fills the route map from the route lists. The lists come with their own modules.
void am_build_route_map();

// Builds the route map and starts the server thread; returns before the server listens. A
// server still starting or serving is left alone (a warning); one draining its last clients
// lets a new one start beside it.
void am_start_http_server();
// The same on a listen address as the configuration writes it (am_settings_listen_on), the
// other settings kept. An address that is no listen address, or that cannot be bound, is told
// on stderr, in a box and in the log, with the system's reason; the program goes on without
// the API.
void am_start_http_server_at(const std::string& address);
// Closes the listen socket, once; the open connections go on being served.
void am_stop_http_server();
// The quit's first step, before the machine is released: every server closes its listen socket
// and ends its HTTP connections as soon as the handler running now has returned (a reply still
// awaited is dropped), so that no request is served from then on. WebSocket clients stay
// connected and hear what is broadcast until am_end_http_server. Returns true once every server
// has done so; false with a warning when one is still inside a handler after `limit`.
bool am_close_http_requests(std::chrono::milliseconds limit = std::chrono::seconds(5));
// The server's end at process exit: every server, a starting or draining one too, closes its
// listen socket and every connection, and its thread ends ("am server detached;"). Returns
// true once all have ended; false with a warning when one is still busy after `limit` (a
// handler inside a machine action), whose thread is then left to finish on its own.
bool am_end_http_server(std::chrono::milliseconds limit = std::chrono::seconds(5));
// Sends the contact events of the device connect to every WebSocket client.
void am_register_signals();
// Publishes the text as a text message on "broadcast"; nothing when no server runs.
void am_broadcast(const std::string& text);
// Publishes the value's compact text as am_broadcast does.
void am_broadcast_jv(const Json::Value& value);

// Replies with the text as a JSON body under the JSON headers; keeps a status already written.
void mg_reply_json(am_response* res, std::string_view text);

// The request's headers under their lower-case names (the last of a repeated one wins), with
// "Method", "Url" and "QS". For request dumps in log records only.
std::map<std::string, std::string> mg_header_map(am_request* req);

// Writes "name: value\n" for every entry, in the map's order; the values of Authorization,
// Proxy-Authorization and Cookie (any case) as "***".
std::ostream& mg_print_header_map(std::ostream& os, const std::map<std::string, std::string>& headers);

// The request dump a route's debug record carries: a line break, the header lines, a line
// break, the reply and two line breaks.
std::string mg_request_dump(const std::map<std::string, std::string>& headers, std::string_view reply);
