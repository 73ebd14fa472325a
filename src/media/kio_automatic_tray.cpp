#include "media/kio_automatic_tray.h"

#include <chrono>

#include "config/config.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/debug.h"
#include "core/display_signal.h"
#include "core/locale.h"
#include "media/sleep_for.h"
#include "media/kio_step_tokens.h"
#include "motion/api_comizoa.h"

namespace {

// The exchanger's ready signal may take a while after the steps: about 50 s of polls.
constexpr int ready_polls = 5001;
constexpr auto ready_poll_pause = std::chrono::milliseconds(10);
constexpr auto settle_after_steps = std::chrono::seconds(2);

int32_t read_ready() {
  int32_t value = 0;
  _cmmDiGetOne(static_cast<int32_t>(conf_automatictray_ready_i()), &value);
  return value;
}

// Runs the configured steps: "H"/"h" switches the exchange output on, "L"/"l" off, a run of
// digits pauses that many milliseconds; anything else is ignored. A digit run beyond the
// 32-bit range throws the standard out-of-range error and ends the steps there.
void run_steps(const std::string& steps) {
  const auto channel = static_cast<int32_t>(conf_automatictray_xchg_o());
  for (const auto& token : kio_step_tokens(steps)) {
    if (kio_step_token_is_number(token)) {
      f_sleep_for(std::chrono::milliseconds(conv::stol(token)));
    } else if (token == "H" || token == "h") {
      _cmmDoPutOne(channel, 1);
    } else if (token == "L" || token == "l") {
      _cmmDoPutOne(channel, 0);
    }
  }
}

}  // namespace

bool auto_tray_ready_p() { return read_ready() != 0; }

CAutoTray::CAutoTray(const std::string& name, const std::string& tag) : CManualTray(name, tag) {}

CAutoTray::~CAutoTray() = default;

void CAutoTray::Begin() {
  if (read_ready() == 0) BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("AutoTray is not ready yet.")));
  CManualTray::Begin();
}

void CAutoTray::eXchng() {
  display_signal("Automatic tray replacing is in progress.");

  sig_raise(*this, KS_MOTION_BEGIN, 0);
  run_steps(conf_automatictray_exchange_steps());
  BOT_LOG(debug) << tag_ << " _step_";
  sig_raise(*this, KS_MOTION_END, 0);

  f_sleep_for(settle_after_steps);
  for (int poll = 0; poll < ready_polls; ++poll) {
    if (read_ready() != 0) {
      display_signal(translate_text("Machine is running."));
      return;
    }
    f_sleep_for(ready_poll_pause);
  }
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("AutoTray eXchng failed.")));
}

std::string CAutoTray::Dir() { return CManualTray::Dir(); }
