#include "engine/tarsel3d.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/remote_query.h"
#include "core/sleep.h"

namespace {

// The handle and the lock that keeps a release from freeing it under a running check.
struct pin3d_state {
  std::mutex lock;
  std::unique_ptr<remote_handle> handle;
};

pin3d_state& pin3d() {
  static pin3d_state s;
  return s;
}

[[noreturn]] void fail(const std::string& info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

[[noreturn]] void fail_code(const char* form, int rc, const std::string& uri) {
  fail(fmt::format(fmt::runtime(form), remote_curl_text(rc), uri));
}

}  // namespace

void pin3d_init() {
  BOT_LOG(trace) << "3d curl handle initializing.";
  auto& s = pin3d();
  std::lock_guard<std::mutex> lock(s.lock);
  s.handle = std::make_unique<remote_handle>();
}

void pin3d_uninit() {
  BOT_LOG(trace) << "3d curl handle uninitializing.";
  auto& s = pin3d();
  std::lock_guard<std::mutex> lock(s.lock);
  s.handle.reset();
}

int pin3d_check() {
  BOT_LOG(trace) << "3d curl handle doing.";
  auto& s = pin3d();
  std::lock_guard<std::mutex> lock(s.lock);
  void* curl = s.handle ? s.handle->get() : nullptr;
  if (curl == nullptr) return -2;
  // libcurl keeps a connect-only connection open on its handle and loses track of it at the
  // next connect; a fresh handle after every check closes it at once instead.
  struct renew_on_exit {
    std::unique_ptr<remote_handle>& handle;
    ~renew_on_exit() { handle = std::make_unique<remote_handle>(); }
  } renew{s.handle};

  const std::string uri = conf_gateguard_uri();
  int rc = remote_connect_only(curl, uri);
  if (rc != remote_code::ok) fail_code("3D Error: {}; url: {}", rc, uri);
  rc = remote_active_socket(curl);
  if (rc != remote_code::ok) fail_code("3D Error: {}; url: {}", rc, uri);

  BOT_LOG(trace) << "3D Sending request.";
  std::size_t sent = 0;
  rc = remote_send(curl, "3D", 2, sent);
  if (rc != remote_code::ok) fail_code("3D Error: {}; url: {}", rc, uri);

  BOT_LOG(trace) << "3D Reading response.";
  // The reply wait is measured on the steady clock, so a change of the wall clock neither
  // ends it early nor stretches it.
  const auto began = std::chrono::steady_clock::now();
  const auto wait = std::chrono::milliseconds(conf_gateguard_wait_time());
  const bool pause = !conf_comizoa_fake();
  char buffer[1024];
  std::size_t received = 0;
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    rc = remote_recv(curl, buffer, sizeof buffer, received);
    if (rc == remote_code::ok) break;
    if (rc == remote_code::recv_error) fail_code("CURLE_RECV_ERROR: {}; url: {}", rc, uri);
    if (rc == remote_code::unsupported_protocol) fail_code("CURLE_UNSUPPORTED_PROTOCOL: {}; url: {}", rc, uri);
    if (rc == remote_code::operation_timedout) fail_code("CURLE_OPERATION_TIMEDOUT: {}; url: {}", rc, uri);
    if (std::chrono::steady_clock::now() - began > wait) fail(fmt::format("3D pincheck Timed out; url: {}", uri));
    if (rc == remote_code::again) {
      BOT_LOG(trace) << "3D wait 100 ms";
      if (pause) sleep_interruptible(std::chrono::milliseconds(100));
    }
  }
  const std::string reply(buffer, received);
  BOT_LOG(trace) << fmt::format("Received {} bytes: ", received) << log_quote(reply) << ".";
  return boost::algorithm::trim_copy(reply) == "#OK" ? 0 : -1;
}
