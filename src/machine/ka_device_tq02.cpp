/*
 * Sets right the sockets reported as not ready, borrowing the head from the production run for it.
 * The run's token and parked flag are reached through an installed table of functions or, without
 * one, a built-in table whose flag is always false, so that the correction then moves nothing. For
 * each such socket the nozzle is brought over it and its clamp pulsed between two waits.
 */
#include "machine/ka_device_tq02.h"

#include <atomic>
#include <exception>
#include <memory>

#include "config/config.h"
#include "core/debug.h"
#include "core/spin_token.h"
#include "core/utils.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"

namespace {

// No production run in this program: the token is always free and the run never parked.
spin_token no_run_token{1};
void no_run_wait() noexcept { no_run_token.wait(); }
void no_run_post() noexcept { no_run_token.post(); }
bool no_run_parked() noexcept { return false; }
const tq02_handover_t no_run{&no_run_wait, &no_run_post, &no_run_parked};

std::atomic<const tq02_handover_t*> installed{nullptr};

// A log line that cannot stop the token's way back.
template <typename F>
void quiet(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

void tq02_handover_install(const tq02_handover_t* link) noexcept { installed.store(link); }

const tq02_handover_t& tq02_handover() {
  const tq02_handover_t* link = installed.load();
  return link != nullptr ? *link : no_run;
}

namespace tq02 {

void correction_wait_for_bool(ka_conditions& conditions, int timeout_ms, bool expected) {
  poll_for_bool(conditions, timeout_ms, expected, !conf_comizoa_fake());
}

}  // namespace tq02

CKaDevice_brellund::CKaDevice_brellund(const std::string& name) : CKaDevice(name, nullptr) {}

CKaDevice_brellund::~CKaDevice_brellund() = default;

void CKaDevice_brellund::__correct__(std::map<std::string, bool> ready) {
  // Fetched once and kept: the wait and the post must reach the same token even if another link is
  // installed in between.
  const tq02_handover_t& handover = tq02_handover();
  quiet([&] { BOT_LOG(debug) << KioTag() << ": trying to lock handler mutex, and do the work."; });
  handover.wait();
  // Every way out from here gives the token back, also when a log line or the trap fails.
  struct relinquish {
    const CKaDevice_brellund& device;
    const tq02_handover_t& handover;
    ~relinquish() {
      quiet([&] { BOT_LOG(debug) << device.KioTag() << ": relinquish to next waiter."; });
      handover.post();
    }
  } guard{*this, handover};

  if (!handover.run_parked()) return;
  try {
    const auto nozzles = ka_nozzles();
    if (nozzles.empty()) throw std::runtime_error("no nozzle");
    const std::shared_ptr<CKaNozzle> nozzle = nozzles.front();
    const std::shared_ptr<CKaHead> head = ka_head();
    if (!nozzle || !head) throw std::runtime_error("no head or nozzle");
    for (const auto& [name, slot] : slot_map_) {
      // With sockets A, B and C and a map of A true, B false, D true, A is skipped, B and C are
      // corrected and D is never looked up.
      const auto found = ready.find(name);
      if (found != ready.end() && found->second) continue;
      const double xy[2] = {slot->x(), slot->y()};
      head->NozzleXYTo(xy, nozzle->index(), triplet_t{1.0, 1.0, 1.0}, 1);
      ka_conditions conditions{[nozzle] { return nozzle->clamp_released(); }};
      // One hold of the lock spans both waits and the pulse, so no other user of the head lock
      // gets in while the clamp is on. Waits at their full 1000 ms plus the pulse make about 3 s
      // for a socket.
      head->with_lock([&] {
        tq02::correction_wait_for_bool(conditions, 1000, true);
        nozzle->clamp_on(true);
        head_sleep(std::chrono::milliseconds(1000));
        nozzle->clamp_off(true);
        tq02::correction_wait_for_bool(conditions, 1000, true);
      });
    }
  } catch (...) {
    // Shielded as well, since an exception from this log line would otherwise leave the method
    // from inside the handler.
    quiet([&] { BOT_LOG(error) << KioTag() << ": all errors inside correction procedure are ignored."; });
  }
}
