/*
 * Gives scripts access to live slots. lua_register_slot defines the methods of the "Slot" type,
 * and lua_push_slot puts a shared handle on an existing slot onto the Lua stack. A handle shares
 * ownership of its slot, while the medium behind the slot is referenced only weakly.
 */
#include "media/lua_slot.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "lua/lua_bind.h"
#include "lua/lua_time.h"
#include "lua/scriptify.h"
#include "media/ka_slot.h"
#include "media/kio.h"

namespace {

// The owning medium as scripts get it: weak, so a script never keeps a medium alive, and
// without members.
struct lua_kio_ref {
  std::weak_ptr<CKio> kio;
};

// Runs at each push as well as at registration, so the names are set whichever comes first; it
// must therefore stay harmless when repeated.
void name_types() {
  luab::name_class<CSlot>("Slot");
  luab::name_class<lua_kio_ref>("KioRef");
  luab::name_class<CSlot::height_signal_t>("SlotSignal");
  luab::name_class<lua_time>("time");
}

}  // namespace

void lua_push_slot(lua_State* L, std::shared_ptr<CSlot> slot) {
  name_types();
  luab::push_handle(L, std::move(slot));
}

void lua_register_slot(lua_State* L) {
  name_types();
  // No constructor: slots are made by their media.
  luab::usertype<CSlot> type(L, "Slot");
  // GetKio in this chain makes a new lua_kio_ref at each call, so the handle itself is never null,
  // even when the medium is gone and the weak pointer inside is empty.
  type.method("IsUsed", &CSlot::IsUsed)
      .method("Used", &CSlot::Used)
      .method("Use", &CSlot::Use)
      .method("Sync_Used", &CSlot::Sync_Used)
      .method("color_code", [](const CSlot& s) { return static_cast<int32_t>(s.color_code()); })
      .method("do_not_touch_get", &CSlot::do_not_touch_get)
      .method("do_not_touch_set", &CSlot::do_not_touch_set)
      .method("do_not_yell_get", &CSlot::do_not_yell_get)
      .method("do_not_yell_set", &CSlot::do_not_yell_set)
      .method("nozzle_reachable_get", &CSlot::nozzle_reachable_get)
      .method("nozzle_reachable_set", &CSlot::nozzle_reachable_set)
      .method("camera_reachable_get", &CSlot::camera_reachable_get)
      .method("camera_reachable_set", &CSlot::camera_reachable_set)
      .method("Load", [](CSlot& s, int64_t id) { s.Load(id); })
      .method("Unload", [](CSlot& s) { return s.Unload(); })
      .method("node_name", &CSlot::node_name)
      .method("GetSlotName", [](const CSlot& s) { return s.GetSlotName(); })
      .method("GetKio", [](const CSlot& s) { return std::make_shared<lua_kio_ref>(lua_kio_ref{s.GetKio()}); })
      .method("update_position", &CSlot::update_position)
      .method("update_result", &CSlot::update_result)
      .method("update_usable", &CSlot::update_usable)
      .method("update_parcel", &CSlot::update_parcel)
      .method("update_height", &CSlot::update_height)
      .method("update_status", &CSlot::update_status)
      .method("set_org", [](CSlot& s, double x, double y, double z) { s.set_org(x, y, z); })
      .method("persist", &CSlot::persist)
      .method("load_from_db", &CSlot::load_from_db)
      .method("height_watch",
              [](CSlot& s, const std::shared_ptr<CSlot>& other) { return s.height_watch(other); })
      .method("height_watcher", [](CSlot& s, int32_t n, const std::shared_ptr<CSlot>& source) {
        // height_watcher takes a raw pointer; the shared pointer argument keeps the source alive
        // for the length of this call.
        return s.height_watcher(n, source.get());
      })
      // The signal lives in the slot: the value shares the slot, so it outlives a medium that
      // dropped the slot.
      .method("get_slot_height_update_signal", [](const std::shared_ptr<CSlot>& s) {
        // An aliasing shared_ptr: it points at the signal but counts as an owner of the slot.
        // Releasing the last owner destroys the slot, and the signal with it, instead of deleting
        // the signal on its own.
        return std::shared_ptr<CSlot::height_signal_t>(s, &s->get_slot_height_update_signal());
      });
}

void lua_slot_install() { lua_globals_add(lua_slot::slot, lua_register_slot); }
