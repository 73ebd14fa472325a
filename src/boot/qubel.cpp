#include "boot/qubel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "boot/addon.h"
#include "boot/brellund.h"
#include "boot/lifecycle_lock.h"
#include "boot/tick.h"
#include "config/config.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "core/utils.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_timer.h"
#include "engine/reelout_check.h"
#include "engine/spot_check.h"
#include "engine/ups.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine_objects.h"
#include "motion/ka_motion.h"
#include "records/db_s.h"
#include "records/guarded_steps.h"
#include "records/production_state.h"

namespace fs = boost::filesystem;

namespace {

// Set when an initialisation begins, cleared when the machine has been torn down: a second
// initialisation over a machine still up (or half up) tears it down first.
std::atomic<bool> bring_up_begun{false};

void post_signal(boost::signals2::signal<void()>& signal) {
  boost::asio::post(io_service(), [&signal] { signal(); });
}

// The engine, held once no run is on: a run still going is asked to pause and its thread is
// waited for; a start that slips in before the claim is treated the same way; a claim another
// task holds is waited for until it is given back. Each attempt follows a change of the
// engine's state.
std::unique_ptr<bnw_engine_claim> claim_after_run() {
  bool logged = false;
  for (;;) {
    auto claim = std::make_unique<bnw_engine_claim>();
    if (*claim) return claim;
    claim.reset();
    const bnw_engine_state_e state = bnw_engine_state();
    if (state == bnw_engine_state_e::starting || state == bnw_engine_state_e::running) {
      if (!logged) BOT_LOG(info) << "a run is on: asking it to pause before the machine is released";
      logged = true;
      bnw_request_pause();
    }
    bnw_release();
    bnw_engine_wait_change(state);
  }
}

void run_start_scripts() {
  for (const fs::path& path : {start_script_path(), machine_script_path()}) {
    BOT_LOG(trace) << fmt::format("Locating {}\n", path.string());
    // Not found is no error; any other failure to read the status (access, a link loop) is.
    const fs::file_status status = fs::status(path);
    if (!fs::exists(status)) continue;
    BOT_LOG(trace) << fmt::format("Loading {}\n", path.string());
    lua_slurp(path);
  }
}

}  // namespace

fs::path start_script_path() { return path_system() / "scripts" / "vtr.lua"; }

fs::path machine_script_path() { return path_work() / ("machine" + machine_code_s() + "_init.lua"); }

boost::signals2::signal<void()>& qubel_init_begin_signal() {
  static boost::signals2::signal<void()> signal;
  return signal;
}

boost::signals2::signal<void()>& qubel_init_end_signal() {
  static boost::signals2::signal<void()> signal;
  return signal;
}

void qubel_init() {
  scope_tracer tracer("qubel_init");
  // The bring-up owns the machine to its end: no run, reset or action starts on a machine half
  // built, while the start scripts run either. A reload a script asks for nests in it. An
  // action or an operator's task that holds the machine now is waited for, before the
  // lifecycle lock (claim first, then the lock), so that the quit's release never queues
  // behind the wait; the quit ends it.
  const bnw_engine_claim claim(bnw_engine_claim::kind::task, bnw_engine_own_task_wait);
  if (!claim) BNW_ENGINE_BUSY();
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  // An earlier bring-up, complete or not, is torn down first; each step releases only what
  // exists.
  if (bring_up_begun.load()) qubel_uninit();
  bring_up_begun.store(true);

  post_signal(qubel_init_begin_signal());
  brellund_bootstrap();
  if (conf_addon_enable()) qubel_start_addon();
  brellund_init();
  lua_set_machine_objects();
  bnw_light_ready();
  run_start_scripts();
  brellund_ready();
  post_signal(qubel_init_end_signal());
  ups_init();
  spot_check_init();
  reelout_check_start();
  boot_tick_start();
}

void qubel_probe_home() {
  scope_tracer tracer("qubel_probe_home");
  // As the bring-up: the claim (waited for, until the quit), then the lifecycle lock.
  const bnw_engine_claim claim(bnw_engine_claim::kind::task, bnw_engine_own_task_wait);
  if (!claim) BNW_ENGINE_BUSY();
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  // Without a head nothing is homed: the safe flag, the safety timer (which would read a card
  // that may not be loaded) and the auto-probe clock stay as they are.
  const bool machine = ka_head() != nullptr;
  if (machine) {
    stop_machine_safe_update();
    motion_set_machine_safe(false);
  }
  BOT_LOG(debug) << "Start probing home ... in thread: " << 0;
  _probe_home_();
  BOT_LOG(debug) << "Done probing.";
  if (machine) {
    auto_probe_clock.store(0);
    motion_set_machine_safe(true);
    start_machine_safe_update();
  }
}

void _probe_home_() {
  scope_tracer tracer("_probe_home_");
  const std::shared_ptr<CKaHead> head = ka_head();
  // A time-out is logged by the head; the homing's own nozzle check then refuses.
  if (head) head->PrepareXYMove(std::chrono::seconds(5));
  BOT_LOG(debug) << "Probing home ...";
  if (head) head->HomeProbe();
  BOT_LOG(debug) << "Done probing home.";
  const auto nozzles = ka_nozzles();
  for (const auto& nozzle : nozzles)
    if (nozzle) nozzle->rotate_zero();
  // The turns run on their own: the probe ends with them made, so that a release queued right
  // behind it never unloads the card under a turning axis.
  for (const auto& nozzle : nozzles)
    if (nozzle) nozzle->rotate_wait();
}

void qubel_prepare_uninit() {
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  scope_tracer tracer("qubel_prepare_uninit");
  guarded_steps steps;
  steps.run(boot_tick_stop);
  BOT_LOG(debug) << "docking head?";
  steps.run([] {
    if (!ka_avatar() || !conf_dock_at_exit()) return;
    BOT_LOG(debug) << "docking head.";
    const std::shared_ptr<CKaHead> head = ka_head_required();
    head->CameraTo(head->dock_position(), 1, triplet_t{1.0, 1.0, 1.0});
  });
  steps.finish();
}

void qubel_uninit() {
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  scope_tracer tracer("qubel_uninit");
  // Each step runs whatever an earlier one threw, so that the card is powered down and the
  // databases are written however far the machine came; the first failure leaves at the end.
  guarded_steps steps;
  steps.run(ups_uninit);
  steps.run(spot_check_uninit);
  steps.run(reelout_check_stop);
  BOT_LOG(debug) << "~bnw_release";
  steps.run(bnw_release);
  BOT_LOG(debug) << "~brellund_uninit";
  steps.run(brellund_uninit);
  // Before the databases close: the next start finds what this one left.
  BOT_LOG(debug) << "~production_state_save";
  steps.run([] {
    if (db_s_handle()) production_state_save();
  });
  if (conf_addon_enable()) {
    BOT_LOG(debug) << "~qubel_stop_addon";
    steps.run(qubel_stop_addon);
  }
  BOT_LOG(debug) << "~brellund_shutdown";
  steps.run(brellund_shutdown);
  BOT_LOG(debug) << "~curl_global_cleanup";
  curl_global_cleanup();
  bring_up_begun.store(false);
  steps.finish();
}

void qubel_uninit_pair() {
  scope_tracer tracer("qubel_uninit_pair");
  // The claim first, then the lifecycle lock: a bring-up waiting for a claim holds no lock the
  // release needs.
  const std::unique_ptr<bnw_engine_claim> claim = claim_after_run();
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  guarded_steps steps;
  steps.run_logged(qubel_prepare_uninit);
  steps.run_logged(qubel_uninit);
  steps.finish();
}

void qubel_direct_home() {
  scope_tracer tracer("qubel_direct_home");
  bnw_engine_claim claim;
  if (!claim) BNW_ENGINE_BUSY();
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  const std::shared_ptr<CKaHead> head = ka_head();
  if (!head) return;
  head->CameraTo(head->zero_position(), 1, triplet_t{0.8, 0.4, 0.4});
}
