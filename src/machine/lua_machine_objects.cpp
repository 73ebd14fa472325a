#include "machine/lua_machine_objects.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/ka_device.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/fp0r.h"
#include "motion/ka_alarm.h"
#include "vision/ka_vp.h"

namespace {

// The media go by their scripting names; every other part by its class name (the layer's
// default). Named before the first handle of a state is made, so the bindings of these types
// that come later find the same metatables.
void name_part_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    luab::name_class<CKaDevice>("Device");
    luab::name_class<CTapeIn>("ReelIn");
    luab::name_class<CTapeOut>("ReelOut");
    luab::name_class<CTubeIn>("TubeIn");
    luab::name_class<CTubeOut>("TubeOut");
    luab::name_class<CManualTray>("Tray");
  });
}

// The registry as it is now, every entry read before any Lua work.
struct machine_parts {
  std::shared_ptr<CBotAlarm> alarm = ka_alarm();
  std::shared_ptr<CKaAvatar> avatar = ka_avatar();
  std::shared_ptr<CProcQueue> procqueue = ka_procqueue();
  std::shared_ptr<CFP0R> fp0r = ka_fp0r();
  std::shared_ptr<CKaHead> head = ka_head();
  std::map<std::string, std::shared_ptr<CKaDevice>> devices = ka_devices();
  std::shared_ptr<CTapeIn> reelin1 = ka_reelin1();
  std::shared_ptr<CTapeIn> reelin2 = ka_reelin2();
  std::vector<std::shared_ptr<CTrashTray>> trashtrays = ka_trashtrays();
  std::shared_ptr<CManualTray> tray = ka_tray();
  std::shared_ptr<CManualTray> atray = ka_ancillary_tray();
  std::shared_ptr<CTapeOut> reelout = ka_reelout();
  std::shared_ptr<CTubeIn> tubein = ka_tubein();
  std::shared_ptr<CTubeOut> tubeout = ka_tubeout();
  std::vector<std::shared_ptr<CKaNozzle>> nozzles = ka_nozzles();
};

// The globals of the parts a machine instance owns; fp0r and procqueue outlive a rebuild.
constexpr const char* instance_globals[] = {
    "alarm", "avatar", "head", "devices", "reelin1", "reelin2", "trashtrays",
    "tray", "atray", "reelout", "tubein", "tubeout", "nozzles",
};

template <class T>
void set_part(lua_State* L, const char* name, const T& part) {
  luab::push(L, part);
  luab::set_global(L, name);
}

// The handles the globals held before are garbage now, and each keeps its part, and through it
// the machine it was built in, alive. The state allocates too little of its own for its
// collector to reach them soon: without a full collection here the machine's release would
// find its parts still held, and every reload would keep the machine it replaced.
void collect_replaced(lua_State* L) {
  luab::call_protected(L, [](lua_State* state) { lua_gc(state, LUA_GCCOLLECT); });
}

}  // namespace

// Under the Lua lock (a reload asked by a script passes through on its own thread); the
// registry's own lock is taken inside it, never the other way round.
void lua_set_machine_objects() {
  lua_lock lock;
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) return;
  name_part_classes();
  const machine_parts parts;
  auto set_all = [&parts](lua_State* L) {
    set_part(L, "alarm", parts.alarm);
    set_part(L, "avatar", parts.avatar);
    set_part(L, "procqueue", parts.procqueue);
    set_part(L, "fp0r", parts.fp0r);
    set_part(L, "head", parts.head);
    set_part(L, "devices", parts.devices);
    set_part(L, "reelin1", parts.reelin1);
    set_part(L, "reelin2", parts.reelin2);
    set_part(L, "trashtrays", parts.trashtrays);
    set_part(L, "tray", parts.tray);
    set_part(L, "atray", parts.atray);
    set_part(L, "reelout", parts.reelout);
    set_part(L, "tubein", parts.tubein);
    set_part(L, "tubeout", parts.tubeout);
    set_part(L, "nozzles", parts.nozzles);
  };
  luab::call_protected_with(owner.get(), set_all);
  collect_replaced(owner.get());
}

void lua_clear_machine_objects() {
  lua_lock lock;
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) return;
  luab::call_protected(owner.get(), [](lua_State* L) {
    for (const char* name : instance_globals) {
      lua_pushnil(L);
      luab::set_global(L, name);
    }
  });
  collect_replaced(owner.get());
}
