#pragma once
// The program's API server on 127.0.0.1, on a port the system chooses, from the object's start
// until its end, for tests that reach a machine through the API beside other entry points.
#include <cstdint>

#include <gtest/gtest.h>

#include "api/am.h"
#include "api/am_settings.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace api_test {

class local_server {
 public:
  local_server() {
    am_settings settings;
    settings.port = 0;
    settings.address = "127.0.0.1";
    am_settings_set(settings);
    // The port is read once this server listens: an earlier one of the process left its own.
    log_capture log;
    am_start_http_server();
    EXPECT_TRUE(eventually([&] { return log.count("Serving ") > 0; }));
    port_ = am_bound_port();
  }
  ~local_server() {
    am_stop_http_server();
    EXPECT_TRUE(am_end_http_server());
  }
  local_server(const local_server&) = delete;
  local_server& operator=(const local_server&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
};

}  // namespace api_test
