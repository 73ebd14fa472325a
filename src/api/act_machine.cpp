#include "api/act_machine.h"

#include <functional>

#include "api/am_reload.h"
#include "core/botex.h"
#include "core/locale.h"
#include "core/machine_changed_signal.h"
#include "device/ka_device.h"
#include "engine/bnw.h"
#include "options/options.h"

namespace {

// Under the engine's claim: `before`, then the rebuild. The claim is given back before the
// signal, so that whoever listens finds the engine idle again (over HTTP the route's own claim
// still holds it until the reply).
Json::Value machine_rebuild_claimed(const std::function<void()>& before) {
  {
    bnw_engine_claim claim;
    if (!claim) BNW_ENGINE_BUSY();
    if (before) before();
    am_reload_machine();
  }
  machine_changed_signal();
  Json::Value reply(Json::objectValue);
  reply["ack"] = "pass";
  reply["name"] = options_get_machine_io_label();
  reply["model"] = options_get_machine_io_model();
  return reply;
}

}  // namespace

Json::Value reload_machine_reply() { return machine_rebuild_claimed(nullptr); }

Json::Value act_machine_reload() { return reload_machine_reply(); }

Json::Value act_machine_connect() {
  return machine_rebuild_claimed([] {
    // Connect raises on every failure it knows; a result code is still honoured.
    if (const int rc = CKaDevice::Connect(); rc != 0)
      BOTEX_THROW(BE_GENERIC,
                  botex_info_json(translate_text("Failed to fetch remote kestrane-ng configuration, with code({1})", rc)));
    if (options_get_machine_io_label().empty())
      BOTEX_THROW(BE_GENERIC, botex_info_json(translate("There isn't adapter label.")));
  });
}
