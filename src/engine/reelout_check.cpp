#include "engine/reelout_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "config/settings.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/shared_slot.h"
#include "core/sleep.h"
#include "core/spin_token.h"
#include "media/kio_reelout_io.h"

namespace {

// The one check of the process. Texts and flags are read and written under `lock` only, so a
// caller always sees a whole text; `answered` is notified by the worker.
struct check_state {
  std::mutex lock;
  std::condition_variable answered;
  std::string last = "<reelout check result>";
  bool connected = false;
  // Triggers are numbered in the order they are posted and the worker takes them in that
  // order; `answered_no` is the number of the exchange whose answer is the last text. An
  // answer to an earlier trigger (whose caller gave up) ends no later wait.
  uint64_t posted = 0;
  uint64_t answered_no = 0;
  // Counts the other notifications (errors, disconnects, stop): each ends every wait.
  uint64_t alarms = 0;

  spin_token triggers{0};
  stop_flag stop;
  int64_t socket_timeout_ms = 1000;  // written at start, before the worker runs

  // The connection in use, so stop can end a blocking receive at once; closed under this lock.
  std::mutex socket_lock;
  int socket = -1;

  std::mutex run_lock;  // start and stop, one at a time
  std::thread worker;

  // Raises stop (with the two posts), ends a receive in progress at once rather than at the
  // socket time-out, and joins the worker.
  void end_worker() {
    stop.request();
    triggers.post();
    triggers.post();
    {
      std::lock_guard<std::mutex> lock(socket_lock);
      if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    }
    worker.join();
  }

  // A program that ends without stopping the check still joins its worker rather than abort.
  ~check_state() {
    if (worker.joinable()) end_worker();
  }
};

check_state& reelout_state() {
  static check_state s;
  return s;
}

shared_slot<const reelout_check_pair>& installed() {
  static shared_slot<const reelout_check_pair> slot;
  return slot;
}

// What a wait that the quit ended reads: no answer, so no match.
constexpr const char* kEndedByQuit = "the quit ended the reelout check wait.";

// The quit ends every wait for the station, woken under the lock its condition uses, so that a
// waiter between its look at the quit and its wait cannot miss it. Registered once, by the
// first wait; the worker's own stop comes only with the machine's release, after the run.
void wake_waiters_at_quit() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    auto& s = reelout_state();
    quit_stop().on_request_notify(s.lock, s.answered);
  });
}

// Sets the last text and wakes every waiter, as an error, a disconnect or stop does.
void alarm(const std::string& text) {
  auto& s = reelout_state();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.last = text;
    ++s.alarms;
  }
  s.answered.notify_all();
}

struct system_failure {
  std::string text;
};

system_failure last_system_failure() { return {std::system_category().message(errno)}; }

// A failure the station's exchange does not describe (a bad address or string): reported as
// the last text, then the worker pauses and tries again.
struct other_failure {
  std::string text;
};

struct address_list {
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  std::string where;
};

// Host (percent-decoded) and port of `reelout_check_uri`, resolved for a TCP stream.
address_list resolve() {
  const std::string uri = conf_reelout_check_uri();
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) throw other_failure{"bad reelout check uri: " + uri};
  const std::string host = parsed->host_address();
  if (host.empty() || !parsed->has_port() || parsed->port().empty())
    throw other_failure{"bad reelout check uri (host and port needed): " + uri};
  const std::string port = parsed->port();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) throw other_failure{std::string(::gai_strerror(rc)) + ": " + host + ":" + port};
  address_list list;
  list.where = host + ":" + port;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    list.addresses.emplace_back(storage, a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return list;
}

void publish_socket(int fd) {
  auto& s = reelout_state();
  std::lock_guard<std::mutex> lock(s.socket_lock);
  s.socket = fd;
}

// Connects to one address and waits as long as the system's own connect time-out, looking at
// the stop flag every 50 ms. Returns the blocking socket, or -1 when stopped; throws
// system_failure when the connection fails.
int connect_to(const sockaddr_storage& address, socklen_t length) {
  auto& s = reelout_state();
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw last_system_failure();
  auto fail = [fd](int code) {
    ::close(fd);
    return system_failure{std::system_category().message(code)};
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) throw fail(errno);
    for (;;) {
      if (s.stop.requested()) {
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) throw fail(errno);
      if (ready > 0) break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) throw fail(errno);
    if (error != 0) throw fail(error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw fail(errno);
  return fd;
}

// The addresses in turn until one accepts; -1 when stopped.
int connect_any(const address_list& list) {
  system_failure last{"no address for " + list.where};
  for (const auto& [address, length] : list.addresses) {
    try {
      return connect_to(address, length);
    } catch (const system_failure& f) {
      last = f;
    }
  }
  throw last;
}

void set_timeouts(int fd, int64_t ms) {
  const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw last_system_failure();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw last_system_failure();
}

// One request and its answer: one send, one receive of at most 128 bytes.
std::string exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) throw last_system_failure();
  char buffer[128];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) throw last_system_failure();
  if (n == 0) throw system_failure{"End of file"};
  return boost::algorithm::trim_copy(std::string(buffer, static_cast<size_t>(n)));
}

// Takes triggers and makes their exchanges until stop or a failed exchange.
void exchange_loop(int fd, uint64_t& taken) {
  auto& s = reelout_state();
  for (;;) {
    const bool triggered = s.triggers.wait(s.stop);
    if (triggered) ++taken;
    try {
      if (triggered) set_timeouts(fd, s.socket_timeout_ms);
      if (s.stop.requested()) {
        std::lock_guard<std::mutex> lock(s.lock);
        ++s.alarms;
        s.answered.notify_all();
        return;
      }
      BOT_LOG(trace) << "acquired";
      const std::string request = reelout_check_parse().second;
      const std::string answer = exchange(fd, request);
      {
        std::lock_guard<std::mutex> lock(s.lock);
        s.last = answer;
        s.answered_no = taken;
      }
      s.answered.notify_all();
    } catch (const system_failure& f) {
      alarm(f.text);
      BOT_LOG(trace) << "Exception: " << log_quote(f.text);
      return;
    } catch (const botex& e) {
      throw other_failure{botex_text(e)};
    }
  }
}

void close_connection(int fd) {
  auto& s = reelout_state();
  int rc;
  {
    std::lock_guard<std::mutex> lock(s.socket_lock);
    s.socket = -1;
    rc = ::close(fd);
  }
  BOT_LOG(trace) << "disconnected";
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.last = "disconnected";
    s.connected = false;
  }
  if (rc != 0) throw last_system_failure();
}

void pause_after_failure() { sleep_interruptible(std::chrono::milliseconds(2000), &reelout_state().stop); }

// A failure the exchange does not describe: the connection (if any) goes, the text becomes the
// last text, and the worker tries again after its pause.
void give_up_connection(int fd, const std::string& text) {
  if (fd >= 0) {
    try {
      close_connection(fd);
    } catch (const system_failure&) {
    }
  }
  BOT_LOG(error) << "Exception: " << log_quote(text);
  alarm(text);
  pause_after_failure();
}

}  // namespace

std::pair<std::string, std::string> reelout_check_parse() {
  const std::string text = conf_reelout_check_string();
  std::vector<std::string> parts;
  boost::algorithm::split(parts, text, boost::algorithm::is_any_of(">"));
  if (parts.size() != 2) BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("bad reelout check string: {}", text)));
  for (auto& p : parts) boost::algorithm::trim(p);
  return {parts[1], parts[0]};
}

void reelout_check_worker() {
  auto& s = reelout_state();
  address_list where;
  uint64_t taken = 0;
  while (!s.stop.requested()) {
    int fd = -1;
    try {
      if (where.addresses.empty()) where = resolve();
      fd = connect_any(where);
      if (fd < 0) break;  // stopped
      publish_socket(fd);
      BOT_LOG(trace) << "connected";
      {
        std::lock_guard<std::mutex> lock(s.lock);
        s.last = "connected";
        s.connected = true;
      }
      exchange_loop(fd, taken);
      const int open = fd;
      fd = -1;
      close_connection(open);
    } catch (const system_failure& f) {
      BOT_LOG(error) << "Exception: " << log_quote(f.text);
      alarm(f.text);
      pause_after_failure();
    } catch (const other_failure& f) {
      give_up_connection(fd, f.text);
    } catch (const std::exception& e) {
      give_up_connection(fd, e.what());
    } catch (...) {
      give_up_connection(fd, "Unknown exception!");
    }
  }
}

void reelout_check_start() {
  auto& s = reelout_state();
  std::lock_guard<std::mutex> run(s.run_lock);
  if (s.worker.joinable()) return;
  s.stop.clear();
  while (s.triggers.try_wait()) {
  }
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.posted = 0;
    s.answered_no = 0;
  }
  s.socket_timeout_ms = settings_get_int("g_socket_timeout", 1000);
  s.worker = std::thread(&reelout_check_worker);
}

void reelout_check_stop() {
  auto& s = reelout_state();
  std::lock_guard<std::mutex> run(s.run_lock);
  if (!s.worker.joinable()) return;
  s.end_worker();
  settings_put_int("g_socket_timeout", s.socket_timeout_ms);
}

std::string reelout_check_wait_result() {
  auto& s = reelout_state();
  wake_waiters_at_quit();
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(s.lock);
  if (quit_stop().requested()) {
    s.last = kEndedByQuit;
    return s.last;
  }
  s.last = "waiting ...";
  if (!s.connected) {
    s.last = "disconnected.";
    return s.last;
  }
  const uint64_t ticket = ++s.posted;
  const uint64_t alarms = s.alarms;
  s.triggers.post();
  const int64_t timeout = conf_reelout_check_timeout();
  const bool ended = timeout > 0 && s.answered.wait_until(lock, began + std::chrono::milliseconds(timeout), [&] {
    return s.answered_no >= ticket || s.alarms != alarms || quit_stop().requested();
  });
  if (!ended)
    s.last = fmt::format("reelout check wait timeout, ({} ms)", timeout);
  else if (s.answered_no < ticket && s.alarms == alarms)
    s.last = kEndedByQuit;
  return s.last;
}

std::string reelout_check_wait() {
  const std::shared_ptr<const reelout_check_pair> p = installed().get();
  if (p && p->wait) return p->wait();
  return reelout_check_wait_result();
}

bool reelout_check_match() {
  const std::shared_ptr<const reelout_check_pair> p = installed().get();
  if (p && p->match) return p->match();
  const std::string expected = reelout_check_parse().first;
  auto& s = reelout_state();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.last == expected;
}

void reelout_check_set(std::function<std::string()> wait, std::function<bool()> match) {
  installed().set(std::make_shared<const reelout_check_pair>(reelout_check_pair{std::move(wait), std::move(match)}));
}
