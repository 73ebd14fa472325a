/*
 * Keeps what the clamp kinds share: a settle deadline, the name-to-index table and the
 * option-backed settle times. Settle stores the deadline and Wait sleeps for whatever is left of
 * it, so time spent between the two counts towards settling.
 */
#include "motion/ka_clamp.h"

#include "core/debug.h"
#include "core/sleep.h"
#include "options/options.h"

CKaClamp::~CKaClamp() = default;

int CKaClamp::Connect() { return 0; }

void CKaClamp::Wait() {
  const auto left = settled_at_.load() - sleep_clock_now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  // The settle times have no maximum: the quit ends the wait, so that a host or a script
  // waiting here never holds the quit up.
  BOT_LOG(debug) << name_ << ": settling for "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(left).count() << " ms.";
  sleep_interruptible(left, &quit_stop());
}

void CKaClamp::Settle(bool on) {
  const int64_t wait_ms = on ? ka_clamp_on_wait() : ka_clamp_off_wait();
  // With an on wait of 300 ms, a Wait called 100 ms after the switch sleeps about 200 ms; another
  // Settle replaces the deadline.
  settled_at_.store(sleep_clock_now() + std::chrono::milliseconds(wait_ms));
}

const std::map<std::string, int>& ka_clamp_index() {
  static const std::map<std::string, int> index = {
      {"Clamp_A1", 1}, {"Clamp_B1", 2}, {"Clamp_C1", 3}, {"Clamp_D1", 4},
      {"Clamp_A2", 5}, {"Clamp_B2", 6}, {"Clamp_C2", 7}, {"Clamp_D2", 8},
  };
  return index;
}

int ka_clamp_index_of(const std::string& name) {
  const auto& index = ka_clamp_index();
  const auto it = index.find(name);
  return it == index.end() ? 0 : it->second;
}

int64_t ka_clamp_on_wait() { return options_get_clamp_on_wait(); }
int64_t ka_clamp_off_wait() { return options_get_clamp_off_wait(); }
