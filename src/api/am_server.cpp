// The server itself: one io_context run by one thread, an acceptor, HTTP connections that parse
// their requests piece by piece (so bodies reach the handlers as they come and limits hold), and
// WebSocket connections subscribed to "broadcast", each writing one message at a time from a
// bounded queue. The loop serves in turn: each turn a connection gets at most one request and the
// acceptor takes the clients waiting, so no client waits behind another's run of requests.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "api/am.h"
#include "api/am_internal.h"
#include "api/am_settings.h"
#include "api/json_api.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/message_box.h"
#include "run/brave_publisher.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

enum class server_state { starting, serving, draining, ended };

std::mutex settings_mutex;
am_settings current_settings;
std::atomic<uint16_t> bound_port{0};
std::atomic<std::size_t> ws_peak{0};

// Without its API the program runs on, but whoever would use it must hear why: on stderr
// and in a box (headless the box is that stderr line), and in the log.
void report_listen_failure(const std::string& where, const std::string& reason) {
  const std::string title = "API not started";
  const std::string text = "The API cannot listen on " + where + ": " + reason + ".";
  if (message_box_error(title, text)) {
    BOT_LOG(error) << title << ": " << text;
    std::cerr << title << ": " << text << std::endl;
  }
}

void note_queued(std::size_t bytes) {
  std::size_t seen = ws_peak.load();
  while (bytes > seen && !ws_peak.compare_exchange_weak(seen, bytes)) {
  }
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

struct route_pair {
  std::optional<route_handler> get;
  std::optional<route_handler> post;
};

struct ws_message {
  std::shared_ptr<const std::string> text;
  bool binary = false;
  bool compress = false;
};

class http_session;
class ws_session;

class api_server : public std::enable_shared_from_this<api_server> {
 public:
  explicit api_server(am_settings settings) : settings_(std::move(settings)) {}

  asio::io_context ioc{1};
  const am_settings& settings() const { return settings_; }
  std::atomic<server_state> state{server_state::starting};

  // Copies the wrappers over the route map; the map is not read again.
  void take_routes(const std::map<std::string, api_route_t>& map) {
    for (const auto& [path, route] : map) {
      auto& pair = routes_[path];
      if (route.get_handler) pair.get = am_on_get(route);
      if (route.post_handler) pair.post = am_on_post(route);
    }
  }

  void serve();
  void close_listen();
  // No request is served from here on: the listen socket closes and every HTTP connection ends.
  void close_requests();
  void publish(const ws_message& message, const ws_session* except);
  void end_everything();

  const route_handler* find_route(http::verb verb, const std::string& url) const {
    auto it = routes_.find(url);
    if (it == routes_.end()) return nullptr;
    if (verb == http::verb::get && it->second.get) return &*it->second.get;
    if (verb == http::verb::post && it->second.post) return &*it->second.post;
    return nullptr;
  }

  std::set<std::shared_ptr<http_session>> http_sessions;
  std::set<std::shared_ptr<ws_session>> ws_sessions;

 private:
  void accept_next();
  void take_connection(tcp::socket socket);
  void accept_failed(const beast::error_code& ec);

  am_settings settings_;
  std::unordered_map<std::string, route_pair> routes_;
  std::optional<tcp::acceptor> listen_socket_;
  std::optional<asio::steady_timer> accept_pause_;
};

// ---------------------------------------------------------------------------------------------
// WebSocket connections

// The socket under a WebSocket stream, with the bytes that were read behind the upgrade request
// (frames a client sent before it saw the answer) handed out before anything new is read.
class prefixed_socket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  prefixed_socket(tcp::socket socket, std::string prefix) : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (prefix_.empty()) return socket_.async_read_some(into, std::move(handler));
          const std::size_t n = asio::buffer_copy(into, asio::buffer(prefix_));
          prefix_.erase(0, n);
          asio::post(socket_.get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  std::string prefix_;
};

// How the WebSocket stream ends the connection under it: as for the plain socket.
template <class Handler>
void async_teardown(beast::role_type role, prefixed_socket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

class ws_session : public std::enable_shared_from_this<ws_session> {
 public:
  ws_session(api_server& server, tcp::socket socket, std::string read_ahead)
      : server_(server), ws_(std::move(socket), std::move(read_ahead)), idle_timer_(server.ioc) {}

  void start(http::request<http::string_body> request) {
    const auto& s = server_.settings();
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.server_no_context_takeover = true;
    ws_.set_option(deflate);
    ws_.read_message_max(s.ws_message_max);
    // The idle time is kept here rather than by the stream, so that it judges the peer and
    // not a loop held up by a handler.
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = s.ws_idle;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      ++activity_;
      if (kind == websocket::frame_type::ping) BOT_LOG(trace) << "ping";
      if (kind == websocket::frame_type::pong) BOT_LOG(trace) << "pong";
    });
    // Subscribed before the handshake is answered: a client that sees its upgrade accepted
    // gets every broadcast made after that.
    auto self = shared_from_this();
    server_.ws_sessions.insert(self);
    open_ = true;
    request_ = std::move(request);
    ws_.async_accept(request_, [self](beast::error_code ec) {
      if (ec) return self->finish();
      self->accepted_ = true;
      if (!self->queue_.empty() && !self->writing_) self->write_next();
      self->arm_idle();
      self->read_next();
    });
  }

  void enqueue(const ws_message& message) {
    if (!open_ || closing_) return;
    const std::size_t size = message.text->size();
    if (queued_ + size > server_.settings().ws_queue_limit) {
      behind_ = true;  // dropped for this client only
      return;
    }
    queue_.push_back(message);
    queued_ += size;
    note_queued(queued_);
    if (!writing_ && accepted_) write_next();
  }

  // Closes the TCP connection itself, no closing handshake.
  void drop() {
    if (closing_) return;
    closing_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    idle_timer_.cancel();
  }

 private:
  // Half the idle time without data from the peer: a ping; another half: the end.
  void arm_idle() {
    idle_timer_.expires_after(server_.settings().ws_idle / 2);
    auto self = shared_from_this();
    idle_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->closing_) return;
      // Data that came while the loop was held is read before the peer is judged.
      asio::post(self->server_.ioc, [self] { self->judge_idle(); });
    });
  }

  void judge_idle() {
    if (closing_ || finished_) return;
    beast::error_code ec;
    if (activity_ != activity_seen_ || beast::get_lowest_layer(ws_).available(ec) > 0) {
      activity_seen_ = activity_;
      silent_halves_ = 0;
      return arm_idle();
    }
    if (++silent_halves_ >= 2) {
      drop();
      return;
    }
    if (!pinging_) {
      pinging_ = true;
      auto self = shared_from_this();
      ws_.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
    }
    arm_idle();
  }

  void read_next() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      ++self->activity_;
      self->on_message();
    });
  }

  void on_message() {
    auto text = std::make_shared<std::string>(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    const bool binary = ws_.got_binary();
    if (*text == "closedown") {
      server_.close_listen();
      drop();  // never relayed: the sender is gone before it could be
      return;
    }
    server_.publish(ws_message{std::move(text), binary, true}, this);
    read_next();
  }

  void write_next() {
    writing_ = true;
    const ws_message& message = queue_.front();
    ws_.text(!message.binary);
    ws_.compress(message.compress);
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(*message.text), [self](beast::error_code ec, std::size_t) {
      self->queued_ -= self->queue_.front().text->size();
      self->queue_.pop_front();
      self->writing_ = false;
      if (ec) return self->finish();
      if (!self->queue_.empty()) return self->write_next();
      if (self->behind_) {
        self->behind_ = false;
        BOT_LOG(trace) << "drain";
      }
    });
  }

  // The read or a write failed: the connection is over.
  void finish() {
    if (finished_) return;
    finished_ = true;
    open_ = false;
    drop();
    BOT_LOG(trace) << "close";
    server_.ws_sessions.erase(shared_from_this());
  }

  api_server& server_;
  websocket::stream<prefixed_socket> ws_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<ws_message> queue_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool behind_ = false;
  bool open_ = false;
  bool accepted_ = false;
  asio::steady_timer idle_timer_;
  unsigned long activity_ = 0;
  unsigned long activity_seen_ = 0;
  int silent_halves_ = 0;
  bool pinging_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// HTTP connections

class request_view : public am_request {
 public:
  std::string method_;
  std::string url_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> headers_;

  std::string_view method() const override { return method_; }
  std::string_view url() const override { return url_; }
  std::string_view query() const override { return query_; }
  std::string_view header(std::string_view name) const override {
    for (const auto& [n, v] : headers_)
      if (same_name(n, name)) return v;
    return {};
  }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }
};

class http_session;

class reply : public am_response {
 public:
  reply(http_session* session, std::weak_ptr<api_server> server) : session_(session), server_(std::move(server)) {}

  am_response& write_status(std::string_view status) override {
    if (status_.empty()) status_ = status;
    return *this;
  }
  bool has_status() const override { return !status_.empty(); }
  am_response& write_header(std::string_view name, std::string_view value) override {
    if (!ended_ && !aborted_) {
      headers_.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
    }
    return *this;
  }
  void end(std::string_view body) override;
  bool ended() const override { return ended_; }
  bool aborted() const override { return aborted_; }
  void on_data(std::function<void(std::string_view, bool)> handler) override { data_ = std::move(handler); }
  void on_aborted(std::function<void()> handler) override { abort_ = std::move(handler); }
  void defer(std::function<void()> task) override {
    if (auto server = server_.lock()) asio::post(server->ioc, std::move(task));
  }

  // The client went away or the request broke a limit before the end: the abort handler runs,
  // and nothing is sent from then on.
  void abort();
  bool wants_body() const { return static_cast<bool>(data_) && !ended_ && !aborted_; }
  bool has_abort_handler() const { return static_cast<bool>(abort_); }
  void deliver(std::string_view piece, bool last);
  void detach() { session_ = nullptr; }

  bool keep_alive = true;
  unsigned version = 11;
  // A HEAD request: the reply's status and headers, Content-Length included, but no body,
  // or a client on a kept connection would read the body as the next reply.
  bool head_only = false;

 private:
  http_session* session_;
  std::weak_ptr<api_server> server_;
  std::string status_;
  std::string headers_;
  bool ended_ = false;
  bool aborted_ = false;
  std::function<void(std::string_view, bool)> data_;
  std::function<void()> abort_;
};

class http_session : public std::enable_shared_from_this<http_session> {
 public:
  http_session(api_server& server, tcp::socket socket) : server_(server), socket_(std::move(socket)), timer_(server.ioc) {}

  void start() { begin_request(); }

  // Ends the connection at once: a reply still open gets its abort.
  void close() {
    if (phase_ == phase::closed) return;
    phase_ = phase::closed;
    cancel_timer();
    if (reply_) {
      reply_->abort();
      reply_->detach();
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    server_.http_sessions.erase(shared_from_this());
  }

  // No further request is read; what is being sent still goes out, a reply still awaited is
  // dropped (its abort runs), and the connection ends.
  void stop_requests() {
    if (phase_ != phase::closed) close_after_write();
  }

  // The handler's reply, complete: sent in the order of the requests.
  void send_reply(std::string bytes, bool keep_alive) {
    queue_write(std::move(bytes));
    if (!keep_alive) close_after_write();
    if (phase_ == phase::waiting) next_request();
  }

  void on_handler_failure(const std::string& what);

 private:
  enum class phase { header, body, waiting, lingering, closed };

  const am_settings& settings() const { return server_.settings(); }

  // `armed`: the idle time of the header block already runs (since the previous reply was queued).
  void begin_request(bool armed = false) {
    if (phase_ == phase::closed || phase_ == phase::lingering || closing_after_write_) return;
    if (reply_) reply_->detach();
    reply_.reset();
    phase_ = phase::header;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(settings().header_limit));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // counted here, so the route hears of it
    parser_->eager(true);
    body_seen_ = 0;
    if (!armed) arm_timer(settings().http_idle);  // the whole header block within one idle time
    parse_buffered();
  }

  // The request is answered. The next one on this connection is taken once the reply has gone
  // out, and so never in the turn of the loop that served this one: a client that pipelines is
  // served one request a turn like every other connection, and one that does not take its
  // replies is given no more of them. One idle time, from now, bounds both the reply's going
  // and the next header block.
  void next_request() {
    if (phase_ == phase::closed || phase_ == phase::lingering || closing_after_write_) return;
    phase_ = phase::waiting;
    if (writing_) {
      next_after_write_ = true;
      arm_timer(settings().http_idle);
      return read_more();  // notices the client going away
    }
    asio::post(server_.ioc, [self = shared_from_this()] {
      if (self->phase_ == phase::waiting) self->begin_request();
    });
  }

  void parse_buffered() {
    while (phase_ == phase::header || phase_ == phase::body) {
      if (buffer_.size() == 0) return read_more();
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        if (phase_ == phase::header && parser_->is_header_done()) on_header();
        if (phase_ == phase::body) take_body();
        if (phase_ == phase::header || phase_ == phase::body) read_more();
        return;
      }
      if (ec) return reject(ec == http::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request");
      if (phase_ == phase::header && parser_->is_header_done()) on_header();
      if (phase_ == phase::body) take_body();
      if (phase_ == phase::body && parser_->is_done()) on_complete();
      if (used == 0 && phase_ != phase::header) return;
    }
  }

  void read_more() {
    if (reading_ || phase_ == phase::closed) return;
    // While a reply is awaited the reads only notice the client going away; a client that
    // piles up requests meanwhile is not read further.
    if (phase_ == phase::waiting && buffer_.size() > settings().header_limit * 2) return;
    reading_ = true;
    auto self = shared_from_this();
    socket_.async_read_some(buffer_.prepare(16384), [self](beast::error_code ec, std::size_t n) {
      self->reading_ = false;
      if (self->phase_ == phase::closed) return;
      if (ec) return self->on_gone();
      self->buffer_.commit(n);
      ++self->activity_;
      if (self->phase_ == phase::lingering) {
        self->buffer_.consume(self->buffer_.size());
        return self->read_more();
      }
      if (self->phase_ == phase::body) self->arm_timer(self->settings().http_idle);  // a body is judged per piece
      if (self->phase_ == phase::waiting) return self->read_more();
      self->parse_buffered();
    });
  }

  void on_gone() {
    if (phase_ == phase::lingering) return close();
    close();
  }

  void on_header() {
    auto& message = parser_->get();
    if (message.version() != 10 && message.version() != 11) return reject("400 Bad Request");
    cancel_timer();
    if (websocket::is_upgrade(message)) return to_websocket();

    request_view request;
    request.method_ = lower_case(std::string_view(message.method_string().data(), message.method_string().size()));
    const std::string_view target(message.target().data(), message.target().size());
    const auto mark = target.find('?');
    request.url_ = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) request.query_ = std::string(target.substr(mark + 1));
    for (const auto& field : message)
      request.headers_.emplace_back(lower_case(std::string_view(field.name_string().data(), field.name_string().size())),
                                    std::string(field.value().data(), field.value().size()));
    const bool expect_continue = same_name(request.header("expect"), "100-continue");

    reply_ = std::make_shared<reply>(this, server_.weak_from_this());
    reply_->keep_alive = message.keep_alive();
    reply_->version = message.version();
    reply_->head_only = message.method() == http::verb::head;
    auto current = reply_;
    auto self = shared_from_this();
    dispatch(message.method(), request);
    if (phase_ == phase::closed || reply_ != current) return;

    phase_ = phase::body;
    const auto length = parser_->content_length();
    if (length && *length > settings().body_limit) return too_large();
    if (!parser_->is_done()) {
      if (expect_continue) {
        if (current->wants_body())
          queue_write("HTTP/1.1 100 Continue\r\n\r\n");
        else if (current->ended())
          return close_after_write();  // the client holds its body back: nothing more to read
      }
      arm_timer(settings().http_idle);
    }
  }

  void dispatch(http::verb verb, request_view& request) {
    const route_handler* handler = server_.find_route(verb, request.url_);
    void (*fixed)(am_response*, am_request*) = nullptr;
    if (!handler) {
      if (verb == http::verb::get && request.url_ == "/hello")
        fixed = &am_hello;
      else if (verb == http::verb::options)
        fixed = &am_on_options;
      else if (verb == http::verb::get)
        fixed = &am_not_found;
    }
    auto current = reply_;
    // The request line is the client's text: quoted, it cannot write a record of its own.
    const std::string request_line = log_quote_text(request.method_ + " " + request.url_);
    try {
      if (handler)
        (*handler)(current.get(), &request);
      else if (fixed)
        fixed(current.get(), &request);
      else
        default_page(*current);
    } catch (...) {
      // The wrappers catch what routes throw; this is for a failure of our own.
      if (reply_ == current) on_handler_failure(request_line);
      return;
    }
    if (reply_ == current && !current->ended() && !current->aborted() && !current->has_abort_handler())
      on_handler_failure(request_line + ": returned without a reply");
    failure_context_ = request_line;
  }

  static void default_page(am_response& res) {
    res.write_status("404 File Not Found").write_header("Content-Type", "text/html");
    res.end("<html><body><h1>File Not Found</h1><hr><i>machine API server</i></body></html>");
  }

  // A body piece (or, when the request is complete, the last one) to the handler that takes it.
  void take_body() {
    std::string& body = parser_->get().body();
    const bool last = parser_->is_done();
    if (body.empty() && !last) return;
    body_seen_ += body.size();
    if (body_seen_ > settings().body_limit) return too_large();
    auto current = reply_;
    if (current && current->wants_body()) {
      std::string piece;
      piece.swap(body);
      current->deliver(piece, last);
    } else {
      body.clear();
    }
  }

  void on_complete() {
    cancel_timer();
    if (phase_ != phase::body) return;
    phase_ = phase::waiting;
    if (!reply_ || reply_->ended() || reply_->aborted()) {
      next_request();
    } else {
      read_more();  // notices the client going away while the reply is awaited
    }
  }

  // A request the parser refuses or that breaks a limit: a status when nothing was sent, the
  // handler's abort, then the end of the connection.
  void reject(const char* status) {
    cancel_timer();
    if (reply_ && reply_->ended()) return close_after_write();
    if (reply_) reply_->abort();
    queue_write(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_after_write();
  }

  void too_large() { reject("413 Payload Too Large"); }

  void to_websocket() {
    // What the client sent behind its upgrade request belongs to the WebSocket.
    std::string read_ahead = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto ws = std::make_shared<ws_session>(server_, std::move(socket_), std::move(read_ahead));
    phase_ = phase::closed;
    server_.http_sessions.erase(shared_from_this());
    ws->start(parser_->release());
  }

  void queue_write(std::string bytes) {
    if (phase_ == phase::closed) return;
    out_.push_back(std::move(bytes));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->phase_ == phase::closed) return;
      self->out_.pop_front();
      if (ec) return self->close();
      if (!self->out_.empty()) return self->write_next();
      if (self->closing_after_write_) return self->linger();
      if (self->next_after_write_) {
        self->next_after_write_ = false;
        self->begin_request(true);
      }
    });
  }

  // Nothing more is read as a request; the connection ends once what is queued is sent.
  void close_after_write() {
    closing_after_write_ = true;
    if (phase_ != phase::closed && phase_ != phase::lingering) phase_ = phase::waiting;
    if (!writing_ && out_.empty()) linger();
  }

  // Sent all: stop sending and read what the client still sends until it closes, so the reply
  // is not lost to a reset; bounded by the idle time.
  void linger() {
    if (phase_ == phase::closed) return;
    if (reply_ && !reply_->ended()) reply_->abort();
    phase_ = phase::lingering;
    next_after_write_ = false;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    arm_timer(settings().http_idle);
    read_more();
  }

  void arm_timer(std::chrono::milliseconds idle) {
    const unsigned generation = ++timer_generation_;
    const unsigned long activity = activity_;
    timer_.expires_after(idle);
    auto self = shared_from_this();
    timer_.async_wait([self, generation, activity](beast::error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      // The loop may have been held by a handler: what came meanwhile is read first.
      asio::post(self->server_.ioc, [self, generation, activity] { self->idle_expired(generation, activity); });
    });
  }

  void idle_expired(unsigned generation, unsigned long activity) {
    if (generation != timer_generation_ || phase_ == phase::closed) return;
    if (next_after_write_) return close();  // the client has not taken its reply
    beast::error_code ec;
    if (socket_.available(ec) > 0 && !ec) {
      asio::post(server_.ioc, [self = shared_from_this(), generation, activity] { self->idle_expired(generation, activity); });
      return;
    }
    if (phase_ == phase::body && activity != activity_) return arm_timer(settings().http_idle);
    close();  // an open reply gets its abort, nothing is sent
  }

  void cancel_timer() {
    ++timer_generation_;
    timer_.cancel();
  }

  friend class reply;

  api_server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<reply> reply_;
  std::deque<std::string> out_;
  std::string failure_context_;
  phase phase_ = phase::header;
  std::uint64_t body_seen_ = 0;
  unsigned timer_generation_ = 0;
  unsigned long activity_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_after_write_ = false;
  bool next_after_write_ = false;
};

void http_session::on_handler_failure(const std::string& what) {
  BOT_LOG(error) << "request handler failed: " << what;
  auto current = reply_;
  if (current && !current->ended()) {
    const bool nothing_sent = !current->aborted();
    current->abort();
    if (nothing_sent)
      queue_write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  close_after_write();
}

void reply::end(std::string_view body) {
  if (ended_ || aborted_) return;
  ended_ = true;
  data_ = nullptr;
  if (!session_) return;
  std::string bytes = "HTTP/1.1 ";
  bytes += status_.empty() ? "200 OK" : status_;
  bytes += "\r\n";
  bytes += headers_;
  if (version == 10 && keep_alive) bytes += "Connection: keep-alive\r\n";
  if (version == 11 && !keep_alive) bytes += "Connection: close\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head_only) bytes.append(body.data(), body.size());
  session_->send_reply(std::move(bytes), keep_alive);
}

void reply::abort() {
  if (ended_ || aborted_) return;
  aborted_ = true;
  data_ = nullptr;
  auto handler = std::move(abort_);
  abort_ = nullptr;
  if (!handler) return;
  try {
    handler();
  } catch (...) {
    BOT_LOG(error) << "abort handler failed: " << (session_ ? session_->failure_context_ : std::string());
    if (session_) session_->close_after_write();
  }
}

void reply::deliver(std::string_view piece, bool last) {
  auto handler = data_;  // the handler may end the reply, which lets go of it
  try {
    handler(piece, last);
  } catch (...) {
    if (session_) session_->on_handler_failure(session_->failure_context_ + ": body handler failed");
  }
}

// ---------------------------------------------------------------------------------------------
// The server

// Never destroyed, as the list of servers below: a server thread that ended on its own is
// joined only at the next start or end, which may never come, and the exit must not destroy
// what it touched last.
std::mutex app_mutex;
std::shared_ptr<api_server>& am_app = *new std::shared_ptr<api_server>;
// Told under app_mutex each time a server thread has ended.
std::condition_variable& server_ended = *new std::condition_variable;

struct live_server {
  std::shared_ptr<api_server> server;
  std::thread thread;
};
// Never destroyed: a server thread still running at exit must not meet a destroyed list.
std::list<live_server>& live_servers() {
  static auto* servers = new std::list<live_server>;
  return *servers;
}

void api_server::serve() {
  beast::error_code ec;
  tcp::acceptor acceptor(ioc);
  auto try_bind = [&](const tcp::endpoint& endpoint, bool dual) {
    ec = {};
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    if (dual) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool bound = false;
  if (settings_.address.empty()) {
    bound = try_bind({asio::ip::address_v6::any(), settings_.port}, true) ||
            try_bind({asio::ip::address_v4::any(), settings_.port}, false);
  } else if (const auto address = asio::ip::make_address(settings_.address, ec); !ec) {
    bound = try_bind({address, settings_.port}, false);
  }
  if (!bound) {
    if (acceptor.is_open()) {
      beast::error_code ignored;
      acceptor.close(ignored);
    }
    report_listen_failure(am_settings_listen_text(settings_), ec.message());
  }
  if (bound) {
    // The listen callback: from here on the server is reachable.
    const auto port = acceptor.local_endpoint().port();
    acceptor.non_blocking(true, ec);  // the clients waiting beyond the first are taken without a wait
    // A client that left before it was taken is reported rather than waited past: otherwise a
    // synchronous accept waits in the kernel for the next client, on the server's one thread.
    acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ec);
    listen_socket_.emplace(std::move(acceptor));
    bound_port = port;
    state = server_state::serving;
    BOT_LOG(trace) << "Serving " << "/" << " over HTTP a " << port << "\n";
    accept_next();
  }
  {
    std::lock_guard<std::mutex> lock(app_mutex);
    am_app = shared_from_this();
  }
  ioc.run();
  std::lock_guard<std::mutex> lock(app_mutex);
  if (am_app.get() == this) am_app.reset();
}

// The most connections taken in one turn of the loop: a flood of clients cannot hold it long.
constexpr int accept_batch = 128;

// An accept that found its client gone (reset while it waited in the queue, or a protocol
// error on its connection): no fault of the server's, and the next client is not held up.
bool client_left(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == beast::error_code(EPROTO, beast::system_category());
}

void api_server::accept_next() {
  if (!listen_socket_) return;
  // The handlers hold the server by a plain pointer: they run only inside its loop, and a
  // handler left queued when the loop stops must not keep the server (and its loop) alive.
  api_server* self = this;
  listen_socket_->async_accept([self](beast::error_code ec, tcp::socket socket) {
    if (!self->listen_socket_ || ec == asio::error::operation_aborted) return;
    if (client_left(ec)) return self->accept_next();
    if (ec) return self->accept_failed(ec);
    self->take_connection(std::move(socket));
    // Every other client waiting is taken in this turn too: one a turn would put each new client
    // behind a request of every connection served, once for each client ahead of it.
    for (int taken = 1; taken < accept_batch && self->listen_socket_; ++taken) {
      tcp::socket next(self->ioc);
      self->listen_socket_->accept(next, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again || client_left(ec)) break;
      if (ec) return self->accept_failed(ec);
      self->take_connection(std::move(next));
    }
    self->accept_next();
  });
}

void api_server::take_connection(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<http_session>(*this, std::move(socket));
  http_sessions.insert(session);
  session->start();
}

void api_server::accept_failed(const beast::error_code& ec) {
  // Out of file handles, most likely: try again after a pause rather than spin.
  BOT_LOG(warning) << "am accept failed: " << ec.message();
  api_server* self = this;
  accept_pause_.emplace(ioc, settings_.accept_retry);
  accept_pause_->async_wait([self](beast::error_code wait_ec) {
    if (!wait_ec) self->accept_next();
  });
}

void api_server::close_listen() {
  if (!listen_socket_) return;
  // Draining before the port closes: whoever finds the port closed may start a new server at
  // once, and that start must not find this one still serving.
  state = server_state::draining;
  beast::error_code ec;
  listen_socket_->close(ec);
  listen_socket_.reset();
  if (accept_pause_) accept_pause_->cancel();
}

void api_server::close_requests() {
  close_listen();
  for (const auto& session : std::set<std::shared_ptr<http_session>>(http_sessions)) session->stop_requests();
}

void api_server::publish(const ws_message& message, const ws_session* except) {
  const auto sessions = ws_sessions;  // a write may fail and end its session meanwhile
  for (const auto& session : sessions)
    if (session.get() != except) session->enqueue(message);
}

void api_server::end_everything() {
  close_listen();
  for (const auto& session : std::set<std::shared_ptr<http_session>>(http_sessions)) session->close();
  for (const auto& session : std::set<std::shared_ptr<ws_session>>(ws_sessions)) session->drop();
}

void am_serve(const std::shared_ptr<api_server>& server) { server->serve(); }

void am_server_thread(std::shared_ptr<api_server> server) {
  try {
    am_serve(server);
  } catch (...) {
    // Whatever failed, the server is gone; nothing restarts it.
  }
  {
    std::lock_guard<std::mutex> lock(app_mutex);
    if (am_app == server) am_app.reset();
  }
  BOT_LOG(trace) << "am server detached;";
  server->state = server_state::ended;
  std::lock_guard<std::mutex> lock(app_mutex);
  server_ended.notify_all();
}

// Takes the ended servers out of the list; their threads are joined by the caller.
std::list<live_server> take_ended_servers() {
  std::list<live_server> ended;
  auto& servers = live_servers();
  for (auto it = servers.begin(); it != servers.end();) {
    auto next = std::next(it);
    if (it->server->state == server_state::ended) ended.splice(ended.end(), servers, it);
    it = next;
  }
  return ended;
}

std::shared_ptr<api_server> current_app() {
  std::lock_guard<std::mutex> lock(app_mutex);
  return am_app;
}

}  // namespace

void am_settings_set(const am_settings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  current_settings = settings;
}

am_settings am_settings_get() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return current_settings;
}

bool am_settings_listen_on(am_settings& settings, std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty()) return false;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // an IPv6 address wants brackets
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const unsigned long number = std::stoul(std::string(port));
  if (number > std::numeric_limits<uint16_t>::max()) return false;
  beast::error_code ec;
  if (!host.empty()) asio::ip::make_address(host, ec);
  if (ec) return false;
  settings.address = host == "0.0.0.0" ? std::string() : std::string(host);
  settings.port = static_cast<uint16_t>(number);
  return true;
}

std::string am_settings_listen_text(const am_settings& settings) {
  const std::string& host = settings.address;
  const std::string shown = host.empty() ? "0.0.0.0" : host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(settings.port);
}

uint16_t am_bound_port() { return bound_port; }
std::size_t am_ws_peak_queued() { return ws_peak; }
void am_ws_peak_reset() { ws_peak = 0; }

std::size_t am_server_threads() {
  std::lock_guard<std::mutex> lock(app_mutex);
  return live_servers().size();
}

void am_start_http_server() {
  std::list<live_server> ended;
  bool draining = false;
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(app_mutex);
    ended = take_ended_servers();
    for (const auto& live : live_servers()) {
      const server_state state = live.server->state;
      running = running || state == server_state::starting || state == server_state::serving;
      draining = draining || state == server_state::draining;
    }
  }
  // Joined outside the lock: an ended thread still takes it once, to tell it has ended.
  for (auto& e : ended) e.thread.join();
  if (running) {
    BOT_LOG(warning) << "am server is running already; not started again.";
    return;
  }
  // A draining server has copied the map already; filling it again would change nothing.
  if (!draining) am_build_route_map();
  auto server = std::make_shared<api_server>(am_settings_get());
  server->take_routes(am_route_map);
  brave_publisher_set(&am_broadcast_jv);
  std::lock_guard<std::mutex> lock(app_mutex);
  live_servers().push_back({server, std::thread(am_server_thread, server)});
}

void am_start_http_server_at(const std::string& address) {
  am_settings settings = am_settings_get();
  if (!am_settings_listen_on(settings, address)) {
    report_listen_failure(address, "not an address and port (such as 127.0.0.1:8081)");
    return;
  }
  am_settings_set(settings);
  am_start_http_server();
}

void am_stop_http_server() {
  if (auto app = current_app()) {
    api_server* server = app.get();
    asio::post(app->ioc, [server] { server->close_listen(); });
  }
}

void am_broadcast(const std::string& text) {
  auto app = current_app();
  if (!app) return;
  ws_message message{std::make_shared<const std::string>(text), false, false};
  if (app->ioc.get_executor().running_in_this_thread()) return app->publish(message, nullptr);
  api_server* server = app.get();
  asio::post(app->ioc, [server, message] { server->publish(message, nullptr); });
}

namespace {

// Takes every server out of the list and has each loop close its listen socket and every
// connection and then stop. A loop not yet running finds the task when it starts, after its
// bind, so a server still starting ends too.
std::list<live_server> end_all_servers() {
  std::list<live_server> servers;
  {
    std::lock_guard<std::mutex> lock(app_mutex);
    servers.swap(live_servers());
  }
  for (auto& live : servers) {
    api_server* server = live.server.get();
    asio::post(server->ioc, [server] {
      server->end_everything();
      server->ioc.stop();
    });
  }
  return servers;
}

}  // namespace

bool am_close_http_requests(std::chrono::milliseconds limit) {
  struct closing {
    std::shared_ptr<api_server> server;
    std::shared_ptr<bool> done;  // under app_mutex
  };
  std::vector<closing> servers;
  {
    std::lock_guard<std::mutex> lock(app_mutex);
    for (const auto& live : live_servers()) servers.push_back({live.server, std::make_shared<bool>(false)});
  }
  for (const auto& c : servers) {
    // After the handler running now: the loop runs one at a time. A server still starting finds
    // the task after its bind.
    api_server* server = c.server.get();
    asio::post(server->ioc, [server, done = c.done] {
      server->close_requests();
      std::lock_guard<std::mutex> lock(app_mutex);
      *done = true;
      server_ended.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(app_mutex);
  // A server whose loop has ended never runs the task, and serves nothing either.
  const bool closed = server_ended.wait_for(lock, limit, [&servers] {
    return std::all_of(servers.begin(), servers.end(),
                       [](const closing& c) { return *c.done || c.server->state == server_state::ended; });
  });
  if (!closed) BOT_LOG(warning) << "am server still inside a request after " << limit.count() << " ms.";
  return closed;
}

bool am_end_http_server(std::chrono::milliseconds limit) {
  std::list<live_server> servers = end_all_servers();
  const auto all_ended = [&servers] {
    return std::all_of(servers.begin(), servers.end(),
                       [](const live_server& live) { return live.server->state == server_state::ended; });
  };
  bool ended;
  {
    std::unique_lock<std::mutex> lock(app_mutex);
    ended = server_ended.wait_for(lock, limit, all_ended);
  }
  for (auto it = servers.begin(); it != servers.end();) {
    auto next = std::next(it);
    if (it->server->state == server_state::ended) {
      it->thread.join();
      servers.erase(it);
    }
    it = next;
  }
  if (!ended) {
    // A handler still inside a machine action holds its loop: the thread is left to finish on
    // its own, kept in the list that is never destroyed.
    BOT_LOG(warning) << "am server did not end within " << limit.count() << " ms; left running.";
    std::lock_guard<std::mutex> lock(app_mutex);
    live_servers().splice(live_servers().end(), servers);
    return false;
  }
  json_api_release_waiter_end();
  return true;
}

void am_servers_end() {
  std::list<live_server> servers = end_all_servers();
  for (auto& live : servers) live.thread.join();
  // No server is left to hand it a release.
  json_api_release_waiter_end();
}
