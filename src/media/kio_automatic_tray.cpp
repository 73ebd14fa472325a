#include "media/kio_automatic_tray.h"

#include <chrono>
#include <string>
#include <vector>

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

// One step of the exchange: switch the output on or off, or pause.
struct exchange_step {
  enum { on, off, pause } what;
  std::chrono::milliseconds pause_for{0};
};

// Reads the configured steps: "H"/"h" switches the exchange output on, "L"/"l" off, a run of
// digits pauses that many milliseconds; anything else is ignored. A digit run beyond the
// 32-bit range throws the standard out-of-range error, before anything has been switched.
std::vector<exchange_step> parse_steps(const std::string& steps) {
  std::vector<exchange_step> out;
  for (const auto& token : kio_step_tokens(steps)) {
    if (kio_step_token_is_number(token))
      out.push_back({exchange_step::pause, std::chrono::milliseconds(conv::stol(token))});
    else if (token == "H" || token == "h")
      out.push_back({exchange_step::on});
    else if (token == "L" || token == "l")
      out.push_back({exchange_step::off});
  }
  return out;
}

// Runs the steps. A failure on the way (an interrupted pause, a card call) switches the output
// off before it goes on: the exchanger must not be left driving.
void run_steps(const std::vector<exchange_step>& steps) {
  const auto channel = static_cast<int32_t>(conf_automatictray_xchg_o());
  try {
    for (const auto& step : steps) {
      if (step.what == exchange_step::pause)
        f_sleep_for(step.pause_for);
      else
        _cmmDoPutOne(channel, step.what == exchange_step::on ? 1 : 0);
    }
  } catch (...) {
    _cmmDoPutOne(channel, 0);
    throw;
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
  const std::vector<exchange_step> steps = parse_steps(conf_automatictray_exchange_steps());
  display_signal("Automatic tray replacing is in progress.");

  sig_raise(*this, KS_MOTION_BEGIN, 0);
  try {
    run_steps(steps);
  } catch (...) {
    sig_raise(*this, KS_MOTION_END, 0);
    throw;
  }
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
