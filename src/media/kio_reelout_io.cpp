/*
 * Drives the take-up feeder by pulsing a digital output and polling a ready input. Step queues a
 * job, run_steps makes one pulse per pocket, and move_pocket_records then shifts the chips in the
 * model to match. A failure is held as step_error_ with its text: it ends the job's loop and makes
 * later Step calls raise until Last_Error, Open or Close clears the code.
 */
#include "media/kio_reelout_io.h"

#include <chrono>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/shared_slot.h"
#include "core/sleep.h"
#include "motion/api_comizoa.h"
#include "motion/ka_sleep.h"
#include "options/options.h"

namespace {

shared_slot<const reelout_check_pair>& check() {
  static shared_slot<const reelout_check_pair> slot;
  return slot;
}

// How long the ready input may stay off after a pulse before the step fails.
constexpr auto kReadyTimeout = std::chrono::milliseconds(5000);

void sleep_ms(int64_t ms) { ka_sleep_us(ms * 1000); }

}  // namespace

void reelout_io_set_check(std::function<std::string()> wait, std::function<bool()> match) {
  // The pair is replaced as a whole, so a job that already took the old pointer asks wait and
  // match from the same installation.
  check().set(std::make_shared<const reelout_check_pair>(reelout_check_pair{std::move(wait), std::move(match)}));
}

CTapeOut_io::CTapeOut_io(const std::string& name, const std::string& tag) : CTapeOut(name, tag) {}

CTapeOut_io::~CTapeOut_io() { step_error_ = 0; }

int CTapeOut_io::Open() {
  const int32_t power = static_cast<int32_t>(conf_tapeout_io_pwr_o());
  int32_t on = 0;
  _cmmDoGetOne(power, &on);
  if (on == 0) _cmmDoPutOne(power, 1);
  step_error_ = 0;
  return 0;
}

void CTapeOut_io::Close() {
  // The wait comes first: power cut earlier would stop pulses still owed, and a failure of those
  // jobs could be set after the clear below.
  end_step_jobs();
  step_error_ = 0;
  if (conf_reelout_poweroff() == "auto") _cmmDoPutOne(static_cast<int32_t>(conf_tapeout_io_pwr_o()), 0);
}

int CTapeOut_io::IoReady() {
  int32_t ready = 0;
  _cmmDiGetOne(static_cast<int32_t>(conf_tapeout_io_ready_i()), &ready);
  return ready;
}

void CTapeOut_io::Step(int n) {
  if (step_error_ != 0) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(text_mutex_);
      text = step_error_text_;
    }
    BOTEX_THROW(BE_GENERIC, botex_info_json(tag_ + " / " + translate("Found a stepping error!") + "\n" + text));
  }
  if (n <= 0) return;
  // A failure outside the record move (a card call, an interrupted sleep) is held like the
  // record move's, so nothing leaves the pool's worker.
  post_step_job(
      [this, n] { run_steps(n); },
      [this](const std::string& text) { hold_failure(-3, translate("Found a marking failure: ") + text); });
}

void CTapeOut_io::hold_failure(int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  // The text is written before the code, so a Step that sees the code without the lock finds the
  // matching text once it takes the lock.
  step_error_text_ = text;
  step_error_ = code;
}

void CTapeOut_io::run_steps(int n) {
  const int32_t step_o = static_cast<int32_t>(conf_tapeout_io_step_o());
  const bool fake = conf_comizoa_fake();
  BOT_LOG(debug) << "steps: " << n;
  // The held failure is tested before the first pulse too, so jobs queued behind a failed one send
  // no pulses while it is held.
  while (n >= 1 && step_error_ == 0) {
    --n;
    BOT_LOG(debug) << "step: " << n;
    BOT_LOG(debug) << "step on";
    _cmmDoPutOne(step_o, 1);
    sleep_ms(options_get_reelout_timing_high());
    BOT_LOG(debug) << "step off";
    _cmmDoPutOne(step_o, 0);
    sleep_ms(options_get_reelout_timing_wait());

    // Measured on the clock the pauses see, so that a test clock lets the time-out pass.
    const auto start = sleep_clock_now();
    BOT_LOG(debug) << "step wait";
    while (IoReady() == 0) {
      if (sleep_clock_now() - start > kReadyTimeout) {
        hold_failure(-1, translate("Reelout I/O is not ready."));
        // Leaves only the polling loop; the rest of this round still runs, and the outer loop then
        // ends on step_error_.
        break;
      }
      if (!fake) sleep_ms(50);
    }

    if (conf_reelout_check_enabled()) {
      const std::shared_ptr<const reelout_check_pair> pair = check().get();
      if (pair && pair->wait) pair->wait();
      // A missing pair or match function counts as a failed check. The break skips the record
      // move, so the chips stay in their cells in the model.
      if (!pair || !pair->match || !pair->match()) {
        hold_failure(-1, translate("Visual reelout check failed."));
        BOT_LOG(error) << "Visual reelout check failed.";
        break;
      }
    }

    BOT_LOG(debug) << "step ready";
    if (!fake) sleep_ms(options_get_reelout_timing_timeout());
    BOT_LOG(debug) << "step end";
    try {
      move_pocket_records();
    } catch (...) {
      hold_failure(-3, translate("Found a marking failure: ") + reelout_failure_text(std::current_exception()));
    }
  }
  BOT_LOG(debug) << "step end msg send.";
}

int64_t CTapeOut_io::move_pocket_records() {
  if (slot_map_.empty()) return -1;
  auto it = slot_map_.begin();
  int64_t left = -1;
  if (it->second->Payload())
    left = it->second->Unload();
  else
    BOT_LOG(warning) << "No payload found at first slot;";
  // Cells holding A, B, nothing, D become B, nothing, nothing, D: A has left, and the shift stops
  // at the first empty cell. Each target was emptied just before, so no record is overwritten.
  for (auto next = std::next(it); next != slot_map_.end() && next->second->Payload(); ++it, ++next)
    it->second->Load(next->second->Unload());
  return left;
}

std::pair<bool, std::string> CTapeOut_io::Last_Error() {
  // Waits before taking text_mutex_, because a failing job needs that lock in hold_failure and
  // would otherwise never end.
  wait_step_jobs();
  std::lock_guard<std::mutex> lock(text_mutex_);
  const bool ok = step_error_.exchange(0) == 0;
  std::string text = std::move(step_error_text_);
  step_error_text_.clear();
  return {ok, text};
}

bool CTapeOut_io::Wait() {
  wait_step_jobs();
  return true;
}
