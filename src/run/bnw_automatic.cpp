#include "run/bnw_automatic.h"

#include <algorithm>
#include <climits>

#include "core/debug.h"
#include "head/ka_nozzle.h"
#include "machine/ka_device_tq02.h"
#include "records/parcel.h"

spin_token handover_token{1};
std::atomic<bool> BusyState{false};

namespace {

bool take(const stop_flag& stop) noexcept { return handover_token.wait(stop); }
void give() noexcept { handover_token.post(); }
bool parked() noexcept { return BusyState.load(); }

const tq02_handover_t run_link{&take, &give, &parked};

}  // namespace

void handover_link_install() noexcept { tq02_handover_install(&run_link); }

// A debug line that cannot stop a hand-over: a lost post would stop the other side for good.
#define HANDOVER_NOTE(text)        \
  try {                            \
    BOT_LOG(debug) << (text);      \
  } catch (...) {                  \
  }

void busy_state_enter() noexcept {
  HANDOVER_NOTE(" + BusyState + ");
  BusyState.exchange(true);
  HANDOVER_NOTE(" ++ BusyState ++ ");
}

void busy_state_leave() noexcept {
  HANDOVER_NOTE(" -- BusyState -- ");
  BusyState.exchange(false);
  HANDOVER_NOTE(" - BusyState - ");
}

void relinquish_enter() noexcept {
  HANDOVER_NOTE(" + relinquish + ");
  handover_token.post();
  HANDOVER_NOTE(" ++ relinquish ++ ");
}

void relinquish_leave() noexcept {
  HANDOVER_NOTE(" -- relinquish -- ");
  handover_token.wait();
  HANDOVER_NOTE(" - relinquish - ");
}

namespace {

// Lowers BusyState on every way out of a hand-over point.
struct busy_state_guard {
  ~busy_state_guard() { busy_state_leave(); }
};

int64_t chip_code(const std::shared_ptr<CHolder>& holder) {
  const auto chip = holder ? holder->Payload() : nullptr;
  return chip ? chip->status_code() : INT64_MIN;
}

}  // namespace

void handover_point(const std::function<void()>& parked) {
  busy_state_enter();
  busy_state_guard leave_busy;
  relinquish_enter();
  try {
    if (parked) parked();
  } catch (...) {
    // Taken back before the raise goes on: the run's end gives the token away once more, and a
    // token not held here would then have two holders.
    relinquish_leave();
    throw;
  }
  relinquish_leave();
}

bool by_code_desc(const std::shared_ptr<CHolder>& a, const std::shared_ptr<CHolder>& b) {
  return chip_code(a) > chip_code(b);
}

std::vector<std::shared_ptr<CKaNozzle>> nozzles_by_code_desc(std::vector<std::shared_ptr<CKaNozzle>> nozzles) {
  std::stable_sort(nozzles.begin(), nozzles.end(),
                   [](const std::shared_ptr<CKaNozzle>& a, const std::shared_ptr<CKaNozzle>& b) {
                     return by_code_desc(a, b);
                   });
  return nozzles;
}
