#include "run/bnw_automatic.h"

#include "core/debug.h"
#include "machine/ka_device_tq02.h"

spin_token handover_token{1};
std::atomic<bool> BusyState{false};

namespace {

void take() noexcept { handover_token.wait(); }
void give() noexcept { handover_token.post(); }
bool parked() noexcept { return BusyState.load(); }

// The variant device sits below the run: hand it the token and the flag as the program starts.
const tq02_handover_t link{&take, &give, &parked};
[[maybe_unused]] const bool linked = (tq02_handover_install(&link), true);

}  // namespace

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
