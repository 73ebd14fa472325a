#pragma once
// The JSON routes' tests: the server with the whole route map on 127.0.0.1, the stores and the
// configuration of a machine model, a reload that the test installs, and a run of the engine
// parked at a gate (a run in progress, never a sleep).
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "api/am_reload.h"
#include "api/am_routes.h"
#include "api/json_api.h"
#include "api_fixture.h"
#include "core/json_utils.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "engine/engine_test_util.h"
#include "head/head_fixture.h"
#include "support/gate.h"
#include "support/json_text.h"

namespace json_api_test {

inline std::string other(const std::string& path) { return std::string(am_other_prefix) + path; }

const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};

// A run of the engine that stays in its body until the test lets it go; `inside` runs first on
// the engine thread, `after` once the body is let go.
class parked_run {
 public:
  explicit parked_run(std::function<void()> inside = nullptr, std::function<void()> after = nullptr) {
    started_ = engine_test::start("parked", [this, inside, after] {
      if (inside) inside();
      parked_.open();
      release_.pass();
      if (after) after();
    });
    EXPECT_TRUE(started_);
    EXPECT_TRUE(parked_.wait());
  }
  ~parked_run() { end(); }
  parked_run(const parked_run&) = delete;
  parked_run& operator=(const parked_run&) = delete;
  // Lets the body end and waits for the engine thread.
  void end() {
    release_.open();
    if (started_) bnw_release();
    started_ = false;
  }

 private:
  bool started_ = false;
  gate parked_, release_;
};

class json_api : public api_fixture {
 protected:
  // Without the stores of its own when the test builds a whole machine, which brings them.
  explicit json_api(bool own_env = true) {
    if (own_env) env.emplace();
    am_reload_hook_set([this] {
      ++reloads;
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(reload_mutex_);
        hook = on_reload_;
      }
      if (hook) hook();
    });
  }
  ~json_api() override {
    am_servers_end();
    am_reload_hook_set(nullptr);
  }

  api_test::http_reply get(const std::string& path) { return api_test::http_request(port, "GET", other(path)); }
  api_test::http_reply post_json(const std::string& path, const std::string& body,
                                 const std::string& type = "application/json", const std::string& method = "POST") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return api_test::http_request(port, method, other(path), body, headers);
  }

  // Whether a record at the level holds the text.
  bool logged(int severity, const std::string& text) const {
    for (const auto& r : log.records())
      if (r.severity == severity && r.message.find(text) != std::string::npos) return true;
    return false;
  }

  std::optional<head_test::head_env> env;
  // What the reload does besides counting; the server's thread calls it.
  void on_reload(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(reload_mutex_);
    on_reload_ = std::move(hook);
  }

  std::atomic<int> reloads{0};

 private:
  std::mutex reload_mutex_;
  std::function<void()> on_reload_;
};

}  // namespace json_api_test
