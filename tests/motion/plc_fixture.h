#pragma once
// Shared set-up of the PLC tests: a fresh home for the model, its default configuration
// pointed at a stand-in PLC, and helpers to wait for what arrives.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/botex.h"
#include "core/machine_id.h"
#include "support/log_capture.h"
#include "support/test_env.h"

struct plc_config {
  explicit plc_config(const std::string& model, const std::string& port = "") : home(model) {
    machine_conf = conf_set_defaults().at(machine_code());
    machine_conf.fp0r_mounted = "real";
    machine_conf.fp0r_port = port;
  }
  test_home home;
  log_capture log;
};

inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The "info" of the botex thrown by f, or "(no botex)".
inline std::string thrown_info(const std::function<void()>& f) {
  try {
    f();
  } catch (const botex& e) {
    return botex_payload(e)["info"].asString();
  }
  return "(no botex)";
}
