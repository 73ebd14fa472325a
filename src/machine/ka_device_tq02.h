#pragma once
// The programmer site of the one-nozzle models. It has no socket clamp: a socket that the device
// application reports as not ready to run is set right by bringing the head's nozzle over it and
// pulsing the nozzle clamp. The head belongs to the production run while it runs, so the
// correction takes the hand-over token first and moves the head only while the run is parked.
// The model variant's machine build makes one per site; the device worker calls the correction
// from its run start.
#include <chrono>
#include <map>
#include <string>

#include "core/sleep.h"
#include "device/ka_device.h"
#include "head/ka_head_clock.h"

// The hand-over token and the run-parked flag as the correction reaches them. They belong to
// the production run, which sits above the machine and installs its own at program start; until
// then (a program without a production run) the correction uses a token of count 1 and a flag
// that is never raised, that is: no run.
struct tq02_handover_t {
  // Takes the token; false, with nothing taken, once `stop` (the waiting device's) is raised.
  bool (*wait)(const stop_flag& stop) noexcept;
  void (*post)() noexcept;
  bool (*run_parked)() noexcept;
};
// link must live as long as the program; nullptr goes back to the built-in one.
void tq02_handover_install(const tq02_handover_t* link) noexcept;
const tq02_handover_t& tq02_handover();

class CKaDevice_brellund : public CKaDevice {
 public:
  explicit CKaDevice_brellund(const std::string& name);
  ~CKaDevice_brellund() override;

  // Takes the token; while the run is parked, moves the first nozzle over every socket that is
  // not ready (a name the map lacks counts as not ready, names the device lacks are ignored) and
  // pulses its clamp under the head lock; gives the token back on every way out. Nothing is
  // thrown: a failure ends the walk with an error line. Closing the device ends the wait for the
  // token (nothing is done then) and the walk before its next socket.
  void __correct__(std::map<std::string, bool> ready) override;
};

namespace tq02 {

// The correction's wait: polls until every condition yields `expected` or timeout_ms has passed
// on the head clock's UTC wall clock, then logs "f_wait_for_bool() failed.". Unlike the head's
// own form it also polls on the simulated card, only without the 10 ms pauses there.
void correction_wait_for_bool(ka_conditions& conditions, int timeout_ms, bool expected);

}  // namespace tq02
