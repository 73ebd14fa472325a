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
