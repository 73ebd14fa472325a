/*
 * Starts the automatic run and holds its body. Both starters pass brave_launch to the engine,
 * which gets _brave_loop_ as the function to run. The body checks its preconditions, sets up the
 * hook pairs, clears up after the previous run and then stays in brave_cycle until a botex ends
 * it.
 */
#include "run/brave_run.h"

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "engine/bnw_engine.h"
#include "engine/spot_check.h"
#include "engine/tarsel3d.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "records/job.h"
#include "records/project.h"
#include "run/brave_cycle.h"
#include "run/brave_hooks.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"

bool brave_start() { return bnw::bnw_try_start(0, &brave_launch); }

// Runs the same body as brave_start; only the run word differs.
bool brave_cleanup() { return bnw::bnw_try_start(BNW_STOP, &brave_launch); }

bool brave_launch() { return bnw::bnw_start(&brave::_brave_loop_, "automatic") != nullptr; }

Json::Value brave_info_null() { return Json::Value(); }

namespace {

// Runs before any hook pair exists, so a refusal here has no hooks to undo.
void opening_checks() {
  if (conf_spot_check_enabled()) {
    BOT_LOG(trace) << "conf_spot_check_enabled";
    spot_check_query();
    if (!spot_check_result()) BOTEX_THROW(BE_GENERIC, botex_info_json(translate("spot check is not good.")));
  }
  if (!job_current()) BOTEX_THROW(BE_GENERIC, botex_info_json("No job."));
  if (!project_current()) BOTEX_THROW(BE_GENERIC, botex_info_json("No project."));
  if (const auto& overlap = brave_seams().socket_overlap_check) overlap();
}

}  // namespace

void brave::_brave_loop_() {
  scope_stopwatch stopwatch("BRAVE_INNER:brave::_brave_loop_");
  opening_checks();
  brave_media_refresh();

  // As locals, the pairs are destroyed in reverse order, also when an exception leaves the body:
  // release first, media_and_timer last. Moving a line changes that order.
  hook_pair media_and_timer("brave_hooks", &brave_hooks_enter, &brave_hooks_leave);
  hook_pair session("brave_session", &brave_session_start, &brave_session_stop);
  hook_pair token("handover_token", &brave_token_take, &brave_token_give);
  hook_pair last_sign("LAST_BNW_SIGN", nullptr, &brave_store_last_sign);
  hook_pair announce("broadcast", &brave_announce_start, &brave_announce_stop);
  hook_pair stamps("bnw_stamps", &brave_stamp_start, &brave_stamp_stop);
  hook_pair light("fixed_camera_light", nullptr, &brave_fixed_light_off);
  hook_pair pin3d("pin3d", &pin3d_init, &pin3d_uninit);
  hook_pair release("brave_release_nozzles", nullptr, &brave_release_nozzles);

  brave_periodic_backup();
  const brave_seams_t& seams = brave_seams();
  // Carried chips are dealt with before mrproper changes device states. The entry is tested
  // because calling an empty std::function throws.
  if (seams.finish_pending_op) seams.finish_pending_op();
  if (seams.mrproper) seams.mrproper();
  brave_checkpoint_enabled.store(conf_automatic_use_checkpoint());
  global_fail_in_row.store(0);
  if (options_get_automatic_vision_empty_check() && seams.camera_empty_check) seams.camera_empty_check();

  try {
    brave_cycle();
  } catch (const botex& e) {
    // Throws a new botex copied from the caught one, so the hook pairs unwind under exactly that
    // type.
    throw botex(e);
  }
}
