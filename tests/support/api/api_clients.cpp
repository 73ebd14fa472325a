/*
 * Blocking clients that drive a server on the loopback address over HTTP and WebSocket, so that a
 * caller gets plain return values instead of callbacks. The HTTP client keeps one connection over
 * many requests and runs its io_context inside each call, while the form upload makes a fresh
 * libcurl transfer each time. The WebSocket client gives its io_context a thread of its own: a
 * chain of reads there fills an inbox, and callers wait on that inbox under a mutex. Work on the
 * open stream is posted to that thread, so the stream itself needs no lock.
 */
#include "support/api/api_clients.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>

#include "support/wait.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace api_test {

namespace {

bool same_text_any_case(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. Taking them as unsigned char keeps bytes above 127 from reaching tolower as negative
  // values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

tcp::endpoint loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

}  // namespace

// Gives the first match in the order received. An absent header and one with an empty value both
// give an empty string; has_header tells them apart.
std::string http_reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (same_text_any_case(n, name)) return v;
  return {};
}

bool http_reply::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_text_any_case(h.first, name); });
}

struct http_client::impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  // Kept from one request to the next, as a read may take in bytes beyond the reply being parsed.
  beast::flat_buffer buffer;
  bool connected = false;
};

http_client::http_client(uint16_t port) : impl_(new impl) {
  beast::error_code ec;
  impl_->socket.connect(loopback(port), ec);
  impl_->connected = !ec;
}

http_client::~http_client() = default;

bool http_client::connected() const { return impl_->connected; }

// Any failure gives a reply with ok still false. After a timeout, a transport error or a reply
// that ends keep-alive the client counts as unconnected, and later requests return at once without
// reconnecting.
http_reply http_client::request(const std::string& method, const std::string& target, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  http_reply out;
  if (!impl_->connected) return out;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // insert adds a field beside one of the same name, so a repeated header goes out repeated, and a
  // Host given here joins the one set above.
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  // A POST with no body still needs its Content-Length of 0; other methods without a body go out
  // with no length.
  if (!body.empty() || method == "POST") req.prepare_payload();

  http::response_parser<http::string_body> parser;
  // A body beyond 64 MiB ends the read with an error, and so gives an empty reply.
  parser.body_limit(64 * 1024 * 1024);
  bool done = false;
  beast::error_code result;
  http::async_write(impl_->socket, req, [&](beast::error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_read(impl_->socket, impl_->buffer, parser, [&](beast::error_code rec, std::size_t) {
      result = rec;
      done = true;
    });
  });
  // A context that ran out of work in the last request stays stopped, and run_for would return at
  // once without this.
  impl_->ioc.restart();
  impl_->ioc.run_for(scaled(std::chrono::seconds(20)));
  // The pending handlers refer to req, parser, done and result on this stack. Closing the socket
  // cancels them, and the second run lets them finish before those locals go away.
  if (!done) {
    beast::error_code ec;
    impl_->socket.close(ec);
    impl_->connected = false;
    impl_->ioc.restart();
    impl_->ioc.run();
    return out;
  }
  if (result) {
    impl_->connected = false;
    return out;
  }
  const auto& res = parser.get();
  out.ok = true;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  if (!res.keep_alive()) impl_->connected = false;
  return out;
}

http_reply http_request(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  http_client client(port);
  return client.request(method, target, body, headers);
}

namespace {
size_t curl_collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // Any other count would make libcurl abort the transfer.
  return size * count;
}
}  // namespace

// Sends one multipart part for each field, in the map's key order. A reply with an error status
// such as 404 is still ok; only a failed transfer is not.
http_reply post_form(uint16_t port, const std::string& target, const std::map<std::string, std::string>& fields) {
  http_reply out;
  CURL* curl = curl_easy_init();
  if (!curl) return out;
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    // The explicit size lets a value contain zero bytes.
    curl_mime_data(part, value.c_str(), value.size());
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  std::string head, body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curl_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &curl_collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(scaled(std::chrono::seconds(20)).count()));
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    out.ok = true;
    out.status = static_cast<int>(code);
    out.body = body;
    // The header lines of the last reply (a "100 Continue" may come first).
    const auto start = head.rfind("HTTP/1.");
    size_t pos = head.find("\r\n", start);
    if (start != std::string::npos && pos != std::string::npos) {
      const std::string status_line = head.substr(start, pos - start);
      // The reason follows the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8 and
      // 12, so it starts at 13. A status line without a second space leaves it empty.
      const auto space = status_line.find(' ', status_line.find(' ') + 1);
      if (space != std::string::npos) out.reason = status_line.substr(space + 1);
      pos += 2;
      // The blank line that closes the headers has end equal to pos and stops the loop.
      for (size_t end; (end = head.find("\r\n", pos)) != std::string::npos && end > pos; pos = end + 2) {
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        out.headers.emplace_back(line.substr(0, colon), line.substr(value));
      }
    }
  }
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return out;
}

// The mutex guards inbox, ended and by_frame. reading is touched on the io thread alone, and
// connected is set before that thread starts and stays as it is, so neither needs the lock.
struct ws_client::impl : std::enable_shared_from_this<impl> {
  asio::io_context ioc;
  // Keeps run() from returning while no read is pending, as on a stalled client.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;
  bool connected = false;
  bool reading = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ws_received> inbox;
  bool ended = false;
  bool by_frame = false;

  // Each handler queues its message and starts the next read, so one read at most is pending and
  // messages keep their order. The first error ends the chain for good; by_frame is true only if
  // that error was a completed close handshake, not a dropped connection.
  void read_next() {
    auto self = shared_from_this();
    ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ended = true;
        self->by_frame = ec == websocket::error::closed;
        self->changed.notify_all();
        return;
      }
      ws_received message{beast::buffers_to_string(self->buffer.data()), self->ws.got_binary()};
      // Without this the next message would be appended to this one.
      self->buffer.consume(self->buffer.size());
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->inbox.push_back(std::move(message));
        self->changed.notify_all();
      }
      self->read_next();
    });
  }

  // Runs f on the io thread and hands back its result. The posted handler refers to the task on
  // the caller's stack, so the caller has to wait here; called from the io thread itself, it would
  // wait for ever.
  template <class F>
  auto on_thread(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    result.wait();
    return result.get();
  }
};

ws_client::ws_client(uint16_t port) : ws_client(port, options{}) {}

ws_client::ws_client(uint16_t port, options opts) : impl_(std::make_shared<impl>()) {
  auto& socket = beast::get_lowest_layer(impl_->ws);
  beast::error_code ec;
  socket.open(tcp::v4(), ec);
  // The size is set between open and connect because TCP settles its window scaling while
  // connecting.
  if (opts.receive_buffer > 0) {
    int size = opts.receive_buffer;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  socket.connect(loopback(port), ec);
  if (!ec) {
    // Compression is negotiated in the handshake, so the option has to come before it.
    websocket::permessage_deflate deflate;
    deflate.client_enable = opts.deflate;
    impl_->ws.set_option(deflate);
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), opts.path, ec);
  }
  impl_->connected = !ec;
  // The thread runs even after a failed connect, so that posted work and the destructor behave
  // alike. A raw pointer is enough, as the destructor joins the thread while it still holds impl.
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
  if (impl_->connected && !opts.stalled) resume();
}

ws_client::~ws_client() {
  auto i = impl_;
  // Closing the socket makes a pending read fail, and dropping the work guard then lets run()
  // return; without both, the join could hang.
  asio::post(i->ioc, [i] {
    beast::error_code ec;
    beast::get_lowest_layer(i->ws).close(ec);
    i->work.reset();
  });
  i->thread.join();
}

bool ws_client::connected() const { return impl_->connected; }

bool ws_client::send(const std::string& text, bool binary) {
  if (!impl_->connected) return false;
  auto i = impl_;
  return i->on_thread([i, text, binary] {
    beast::error_code ec;
    i->ws.binary(binary);
    i->ws.write(asio::buffer(text), ec);
    return !ec;
  });
}

// Messages queued before the connection ended are still handed out. nullopt means that the time
// ran out, or that the connection ended with the inbox empty.
std::optional<ws_received> ws_client::receive(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  wait_scaled(impl_->changed, lock, bound, [&] { return !impl_->inbox.empty() || impl_->ended; });
  if (impl_->inbox.empty()) return std::nullopt;
  ws_received message = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return message;
}

// Takes messages off the inbox until one equals text; that one is consumed too, and those before
// it are lost unless skipped is given. One deadline covers them all: with 1000 ms after scaling
// and a wrong message at 400 ms, 600 ms remain for the next. The bound is scaled once, in end,
// hence the plain wait_for below.
bool ws_client::receive_until(const std::string& text, std::chrono::milliseconds bound, std::vector<std::string>* skipped) {
  const auto end = std::chrono::steady_clock::now() + scaled(bound);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait_for(lock, left, [&] { return !impl_->inbox.empty() || impl_->ended; });
    if (impl_->inbox.empty()) return false;
    ws_received message = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    if (message.text == text) return true;
    if (skipped) skipped->push_back(message.text);
  }
}

// Starts the read chain of a stalled client. Further calls do nothing, since a second read at the
// same time is not allowed on the stream.
void ws_client::resume() {
  auto i = impl_;
  asio::post(i->ioc, [i] {
    if (i->reading) return;
    i->reading = true;
    i->read_next();
  });
}

// Only a failing read sets ended, so a stalled client has to be resumed before this can see the
// close.
bool ws_client::wait_closed(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return wait_scaled(impl_->changed, lock, bound, [&] { return impl_->ended; });
}

bool ws_client::closed() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->ended;
}

bool ws_client::closed_by_frame() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->by_frame;
}

void ws_client::reset() {
  auto i = impl_;
  i->on_thread([i] {
    auto& socket = beast::get_lowest_layer(i->ws);
    // Lingering on with a time of zero makes close send a TCP reset instead of an orderly end, so
    // the peer sees an aborted connection.
    linger lg{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    beast::error_code ec;
    socket.close(ec);
    return 0;
  });
}

void ws_client::close() {
  auto i = impl_;
  i->on_thread([i] {
    // Only started here, so that the io thread stays free to run the pending read that reports the
    // end; wait_closed then waits for it on the caller's thread.
    i->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
    return 0;
  });
  wait_closed();
}

}  // namespace api_test
