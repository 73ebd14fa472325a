#pragma once
// Shared set-up of the PLC tests: a fresh home for the model, its default configuration
// pointed at a stand-in PLC, and helpers to wait for what arrives.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/machine_id.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/expect.h"
#include "support/wait.h"

struct plc_config {
  explicit plc_config(const std::string& model, const std::string& port = "") : home(model) {
    machine_conf = conf_set_defaults().at(machine_code());
    machine_conf.fp0r_mounted = "real";
    machine_conf.fp0r_port = port;
  }
  test_home home;
  log_capture log;
};


// Runs body on a thread of its own and waits for it, at most the scaled bound. A body that
// hangs (the fault these tests look for) fails the test and ends the process at once: its
// thread can neither be joined nor be left behind.
inline void ends_within(std::chrono::milliseconds bound, const std::string& what, std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  auto ended = task.get_future();
  std::thread runner(std::move(task));
  if (!ready_within(ended, bound)) {
    ADD_FAILURE() << what << " did not end within " << scaled(bound).count() << " ms";
    std::fflush(stdout);
    std::_Exit(1);
  }
  runner.join();
  ended.get();
}
