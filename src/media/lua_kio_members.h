#pragma once
// The members every medium type shows to scripts, bound on one type at a time. The media
// types have no base relation in Lua, so each type binds the whole list under the same names;
// every call goes through the object's own class (virtual), so a derived medium answers as
// itself.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lua/lua_bind.h"
#include "media/ka_slot.h"
#include "media/kio.h"

namespace lua_kio {

// A slot argument that the operation does not use: nil or a missing argument is no slot; any
// other value must be a "Slot".
using any_slot = luab::nil_or<CSlot>;
// A slot argument that the operation uses: a "Slot" or a "bad argument" error.
using slot_arg = std::shared_ptr<CSlot>;

// The 61 members common to every medium, on the usertype of T (a class derived from CKio).
template <class T>
void bind_common(luab::usertype<T>& type) {
  // Events.
  type.method("sig_slot_update",
              [](T& k, std::string name, luab::exact_int32 code) {
                k.sig_slot_update(name, static_cast<SLOT_SIG>(code.value));
              })
      .method("sig_color_update",
              [](T& k, slot_arg slot, luab::exact_int32 code) {
                k.sig_color_update(std::move(slot), static_cast<SLOT_COLOR_CODE>(code.value));
              })
      .method("sig_reset_update", [](T& k) { k.sig_reset_update(); })
      .method("sig_counter_update", [](T& k) { k.sig_counter_update(); })
      // Use flag and identity.
      .method("IsUsed", [](T& k) { return k.IsUsed(); })
      .method("Used", [](T& k) { return k.Used(); })
      .method("Sync_Used", [](T& k) { k.Sync_Used(); })
      .method("Use", [](T& k, bool flag) { k.Use(flag); })
      .method("KioName", [](T& k) { return std::string(k.KioName()); })
      .method("KioTag", [](T& k) { return std::string(k.KioTag()); })
      // Heights, waits and angles.
      .method("z_limit", [](T& k) { return k.z_limit(); })
      .method("z_place_wait", [](T& k) { return k.z_place_wait(); })
      .method("z_pick_wait", [](T& k) { return k.z_pick_wait(); })
      .method("z_place_gap", [](T& k) { return k.z_place_gap(); })
      .method("z_pick_gap", [](T& k) { return k.z_pick_gap(); })
      .method("Pick_Angle", [](T& k) { return k.Pick_Angle(); })
      .method("Place_Angle", [](T& k) { return k.Place_Angle(); })
      .method("Angle", [](T& k) { return k.Angle(); })
      // Configuration, capacity and the io record.
      .method("conf_load", [](T& k) { k.conf_load(); })
      .method("GetCellNo", [](T& k) { return static_cast<int32_t>(k.GetCellNo()); })
      .method("iocap_get", [](T& k) { return static_cast<int32_t>(k.iocap_get()); })
      .method("iocap_set", [](T& k, int32_t n) { k.iocap_set(n); })
      .method("use_iocap_get", [](T& k) { return k.use_iocap_get(); })
      .method("use_iocap_set", [](T& k, bool flag) { k.use_iocap_set(flag); })
      .method("id", [](T& k) { return k.id(); })
      .method("fill", [](T& k, std::string js) { k.fill(js); })
      .method("post", [](T& k, std::string js) { k.post(js); })
      .method("js_post", [](T& k, std::string js) { k.js_post(js); })
      .method("js_get", [](T& k, std::string unused) { return k.js_get(unused); })
      .method("key_cells", [](T& k) { return k.key_cells(); })
      // Life cycle.
      .method("Open", [](T& k) { return static_cast<int32_t>(k.Open()); })
      .method("Close", [](T& k) { k.Close(); })
      .method("Begin", [](T& k) { k.Begin(); })
      .method("End", [](T& k) { k.End(); })
      .method("Reset", [](T& k) { k.Reset(); })
      .method("Wait_Reset", [](T& k) { return k.Wait_Reset(); })
      .method("Next_Reset", [](T& k) { k.Next_Reset(); })
      .method("Clear_Reset", [](T& k) { k.Clear_Reset(); })
      .method("eXchng", [](T& k) { k.eXchng(); })
      // Pick side.
      .method("Pick_Current", [](T& k) { return k.Pick_Current(); })
      .method("Pick_Next", [](T& k, any_slot slot) { k.Pick_Next(slot.object); })
      .method("BeginPick", [](T& k) { return static_cast<int32_t>(k.BeginPick()); })
      .method("BeginCellPick",
              [](T& k, int32_t n, std::string cell) { return static_cast<int32_t>(k.BeginCellPick(n, cell)); })
      .method("EndCellPick",
              [](T& k, int32_t n, std::string cell) { return static_cast<int32_t>(k.EndCellPick(n, cell)); })
      .method("AfterCellPick",
              [](T& k, int32_t n, std::string cell) { return static_cast<int32_t>(k.AfterCellPick(n, cell)); })
      .method("EndPick", [](T& k) { return static_cast<int32_t>(k.EndPick()); })
      .method("Pick_Skip", [](T& k, any_slot slot) { k.Pick_Skip(slot.object); })
      .method("Pick_Endp", [](T& k) { return k.Pick_Endp(); })
      .method("Remnant", [](T& k) { return static_cast<int32_t>(k.Remnant()); })
      .method("Taken", [](T& k) { return static_cast<int32_t>(k.Taken()); })
      // Place side.
      .method("Place_Current", [](T& k) { return k.Place_Current(); })
      .method("Place_Next", [](T& k, any_slot slot) { k.Place_Next(slot.object); })
      .method("BeginPlace", [](T& k) { return static_cast<int32_t>(k.BeginPlace()); })
      .method("BeginCellPlace",
              [](T& k, int32_t n, std::string cell) { return static_cast<int32_t>(k.BeginCellPlace(n, cell)); })
      .method("EndCellPlace",
              [](T& k, int32_t n, std::string cell) { return static_cast<int32_t>(k.EndCellPlace(n, cell)); })
      .method("AfterCellPlace",
              [](T& k, int32_t n, std::string cell) { return static_cast<int32_t>(k.AfterCellPlace(n, cell)); })
      .method("EndPlace", [](T& k) { return static_cast<int32_t>(k.EndPlace()); })
      .method("Place_Skip", [](T& k, any_slot slot) { k.Place_Skip(slot.object); })
      .method("Place_Endp", [](T& k) { return k.Place_Endp(); })
      .method("Unoccupied", [](T& k) { return static_cast<int32_t>(k.Unoccupied()); })
      .method("Occupied", [](T& k) { return static_cast<int32_t>(k.Occupied()); });
}

}  // namespace lua_kio
