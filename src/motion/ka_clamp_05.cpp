#include "motion/ka_clamp_05.h"

#include <thread>

#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/locale.h"
#include "motion/fp0r_service.h"

CKaClamp_05::CKaClamp_05(const std::string& name)
    : CKaClamp(name),
      last_switch_(std::chrono::steady_clock::now()),
      switcher([name](bool on) { return clamp05_plc_switch(name, on); }) {}

int CKaClamp_05::Connect() { return 0; }
int CKaClamp_05::Disconnect() { return 0; }

void CKaClamp_05::Switch(bool on) {
  // Unchanged: nothing is sent and the settle time runs on as it was.
  if (on == state_) return;
  if (conf_fp0r_mounted() == "real" && !switcher(on)) {
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Failed to switch clamp: ") + name_));
  }
  last_switch_ = std::chrono::steady_clock::now();
  settle_ms_ = on ? ka_clamp_on_wait() : ka_clamp_off_wait();
  state_ = on;
}

void CKaClamp_05::Wait() {
  const auto until = last_switch_ + std::chrono::milliseconds(settle_ms_);
  if (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

bool CKaClamp_05::State() {
  Wait();
  return state_;
}
