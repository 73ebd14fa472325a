#pragma once
// The machine of one model as the boot leaves it before the machine is connected: its home and
// configuration defaults (both cameras "fake"), the shared I/O service, the vision links and a
// card, either the built-in simulated one or the library stand-in wired with the model's
// nozzles, whose journal the tests read. Nothing is brought up; the end takes down whatever a
// test brought up, as an exit does (the uninitialisation, then the shutdown).
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/brellund.h"
#include "config/config.h"
#include "core/json_utils.h"
#include "engine/bnw_engine.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "core/paths.h"
#include "head/head_fixture.h"
#include "machine/ka_vision_links.h"
#include "media/media_fixture.h"
#include "support/cmm/sim_card.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "plc_sim.h"

namespace boot_test {

enum class card { fake, sim };

class machine_home {
 public:
  explicit machine_home(const std::string& model = "tq05a", card kind = card::fake) : home_(model) {
    paths_setup();
    conf_init();
    media_test::use_model_conf();
    machine_conf.camera_carried_mounted = "fake";
    machine_conf.camera_fixed_mounted = "fake";
    // No PLC unless the test starts a stand-in (use_plc).
    machine_conf.fp0r_mounted = "fake";
    ka_vision_links_install();
    if (kind == card::sim) {
      machine_conf.comizoa_mounted = "real";
      EXPECT_TRUE(card_start(json_compact(head_test::nozzle_wiring(model_row_of(machine_code())->nozzles))));
      head_test::journal_clear();
    } else {
      machine_conf.comizoa_mounted = "fake";
    }
  }
  ~machine_home() {
    // Whatever the test left up; both steps release only what is there.
    try {
      brellund_uninit();
      brellund_shutdown();
    } catch (...) {
      ADD_FAILURE() << "the take-down at the end raised";
    }
  }
  machine_home(const machine_home&) = delete;
  machine_home& operator=(const machine_home&) = delete;

  scoped_env& env() { return home_.env(); }

  // Declared first: it sees every record of the test, the end's too.
  log_capture log;

 private:
  test_home home_;
  head_test::running_io io_;
};

// The text or relay PLC of the model on a stand-in's terminal.
inline void use_plc(const plcsim::plc_stand_in& plc) {
  machine_conf.fp0r_mounted = "real";
  machine_conf.fp0r_port = plc.slave_path();
  machine_conf.fp0r_idle = 0;
}

// What the initialisation task runs: services, instance, readiness.
inline void bring_up() {
  brellund_bootstrap();
  brellund_init();
  brellund_ready();
}

// Whether a message holds the text; a tracer's record ("Entered into:x", "Exited from:x") must
// end with it, so that "comizoa_init" is not found in "comizoa_init_limit".
inline bool message_has(const std::string& message, const std::string& text) {
  const bool tracer = text.rfind("Entered into:", 0) == 0 || text.rfind("Exited from:", 0) == 0;
  if (!tracer) return message.find(text) != std::string::npos;
  return message.size() >= text.size() && message.compare(message.size() - text.size(), text.size(), text) == 0;
}

// The position of the first message at or after `from` that holds `text`; -1 when none.
inline int message_at(const std::vector<std::string>& messages, const std::string& text, int from = 0) {
  for (int i = std::max(from, 0); i < static_cast<int>(messages.size()); ++i)
    if (message_has(messages[i], text)) return i;
  return -1;
}

// Passes when the texts appear in this order, each in a later message than the one before.
inline testing::AssertionResult in_order(const std::vector<std::string>& messages,
                                         std::initializer_list<std::string> texts) {
  int at = -1;
  for (const std::string& text : texts) {
    const int found = message_at(messages, text, at + 1);
    if (found < 0) return testing::AssertionFailure() << "\"" << text << "\" missing after message " << at;
    at = found;
  }
  return testing::AssertionSuccess();
}

// A run whose body waits at a gate; `inside` runs in the body first, on the engine thread.
class latched_run {
 public:
  explicit latched_run(std::function<void()> inside = nullptr) {
    const bool started = bnw::bnw_try_start(0, [&] {
      bnw::bnw_start(
          [this, inside] {
            if (inside) inside();
            entered_.open();
            release_.pass();
          },
          "latch");
      return true;
    });
    EXPECT_TRUE(started);
    EXPECT_TRUE(entered_.wait());
  }
  ~latched_run() {
    release_.open();
    bnw_release();
  }

 private:
  gate entered_;
  gate release_;
};

inline int count_of(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return message_has(m, text); }));
}

}  // namespace boot_test
