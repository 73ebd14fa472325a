#include <memory>
#include <mutex>

#include "boot/brellund.h"
#include "boot/lifecycle_lock.h"
#include "boot/site_dump.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_timer.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine_objects.h"
#include "motion/ka_alarm.h"
#include "records/guarded_steps.h"
#include "records/record_signals.h"
#include "vision/visiton_t.h"

namespace {

[[noreturn]] void instance_step_failed(const char* text) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate(text)));
}

[[noreturn]] void reload_refused(const char* text) { BOTEX_THROW(BE_GENERIC, botex_info_json(text)); }

}  // namespace

void brellund_init() {
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  scope_tracer tracer("brellund_init");
  BOT_LOG(debug) << "New Avatar";
  // The earlier instance is replaced without being closed; only a second initialisation finds one.
  ka_avatar_set(ka_avatar_make(machine_code()));
  const std::shared_ptr<CKaAvatar> avatar = ka_avatar();
  BOT_LOG(debug) << "Calling Create()";
  if (avatar->Create() != 0) instance_step_failed("Failed to Create machine instance.");
  BOT_LOG(debug) << "Calling Conf_Load()";
  if (avatar->Conf_Load() != 0) instance_step_failed("Failed to load machine configuration.");
  BOT_LOG(debug) << "Calling Open()";
  if (avatar->Open() != 0) instance_step_failed("Failed to call Avatar::Open().");
  BOT_LOG(debug) << "bnw_visiton_init";
  bnw_visiton_init();
  BOT_LOG(debug) << "bnw_visiton_reload";
  bnw_visiton_reload();
  BOT_LOG(debug) << "bnw::bnw_setup";
  bnw::bnw_setup();
  lua_init_api();
}

void brellund_ready() {
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  scope_tracer tracer("brellund_ready");
  if (auto alarm = ka_alarm()) {
    alarm->Set(true, false, false, false);
    alarm->Set(false, true, false, false);
    alarm->Set(false, false, true, false);
    alarm->Set(false, false, false, true);
    alarm->Set(false, false, false, false);
    alarm->Set(false, true, false, false);
  } else {
    BOT_LOG(debug) << "no alarm: tower light left as it is.";
  }
  // Each readiness connects once more; nothing listens to the signal, so extra emissions are
  // harmless.
  sig_new_job.connect(&auto_probe_notify);
  sig_new_project.connect(&auto_probe_notify);
  sig_new_session.connect(&auto_probe_notify);
}

void brellund_reload() {
  scope_tracer tracer("brellund_reload");
  // Never waits: the API server thread and the scripts call it, and whoever holds the machine
  // may be waiting for them. Its callers hold the claim (the API's routes for the whole
  // request, the bring-up for a start script's reload): this one nests in theirs, and without
  // one refuses at once while another task or a run holds the engine. Held to the end, so no
  // run starts on half a machine. Claim first, then the lifecycle lock, as everywhere.
  const bnw_engine_claim claim;
  if (!claim) BNW_ENGINE_BUSY();
  std::unique_lock<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex(), std::try_to_lock);
  if (!lifecycle.owns_lock()) BNW_ENGINE_BUSY();
  // Without the card, the databases and the Lua state a new instance cannot be built.
  if (!brellund_services_up()) reload_refused("n/a");
  brellund_uninit();
  brellund_init();
  lua_set_machine_objects();
  bnw_light_ready();
}

void brellund_uninit() {
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  scope_tracer tracer("brellund_uninit");
  // Undone in the reverse of the bring-up: the scripts' globals and the engine's lists were
  // filled last, from the registry, and let go first, so that the release below finds each part
  // at its last owner unless something else truly keeps it.
  lua_clear_machine_objects();
  bnw::bnw_lists_release();
  visiton_release();
  BOT_LOG(debug) << "releasing avatar.";
  if (const std::shared_ptr<CKaAvatar> avatar = ka_avatar()) {
    // A close that failed still lets the machine go: kept, it would be closed again by the next
    // release, over a card the shutdown has unloaded by then. The close logs its parts' failures.
    guarded_steps steps;
    BOT_LOG(debug) << "ending avatar.";
    steps.run_logged([&] { avatar->Close(); });
    BOT_LOG(debug) << "destroying avatar.";
    steps.run("releasing the machine", [&] { avatar->Release(); });
    ka_avatar_set(nullptr);
    steps.finish();
  }
  BOT_LOG(trace) << site_dump();
}
