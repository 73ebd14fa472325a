/*
 * Sends a change of state to the PLC and remembers it; State waits out the settle time, then
 * answers from that flag without asking the PLC.
 */
#include "motion/ka_clamp_05.h"

#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/locale.h"
#include "motion/fp0r_service.h"

CKaClamp_05::CKaClamp_05(const std::string& name)
    : CKaClamp(name),
      switcher([name](bool on) { return clamp05_plc_switch(name, on); }) {}

int CKaClamp_05::Connect() { return 0; }
int CKaClamp_05::Disconnect() { return 0; }

void CKaClamp_05::Switch(bool on) {
  // Unchanged: nothing is sent and the settle time runs on as it was.
  if (on == state_) return;
  // A failed switch throws before state_ changes, so repeating the request sends the command
  // again.
  if (conf_fp0r_mounted() == "real" && !switcher(on)) {
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Failed to switch clamp: ") + name_));
  }
  Settle(on);
  state_ = on;
}

bool CKaClamp_05::State() {
  Wait();
  return state_;
}
