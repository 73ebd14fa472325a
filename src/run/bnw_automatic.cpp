#include "run/bnw_automatic.h"

#include "core/debug.h"
#include "machine/ka_device_tq02.h"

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
