/*
 * Exposes five media classes to Lua scripts. Each registrar opens a usertype under its script
 * name, adds the members common to all media through bind_common, then adds what that class offers
 * beyond them. lua_media_install hands the registrars to the script layer, one for each
 * registration place.
 */
#include "media/lua_media.h"

#include <cstdint>
#include <memory>
#include <string>

#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "media/lua_kio_members.h"

namespace {

// A corner as scripts get it: a plain "Slot", nil while the tray is closed.
std::shared_ptr<CSlot> corner(const std::shared_ptr<CSlot_p>& slot) { return slot; }

}  // namespace

// Step here takes a pocket count and returns nothing, while Wait returns a result; on "ReelIn" it
// is the other way round, with Step returning a number and Wait nothing.
void lua_register_reelout(lua_State* L) {
  luab::usertype<CTapeOut> type(L, "ReelOut");
  lua_kio::bind_common(type);
  type.method("IoReady", [](CTapeOut& k) { return static_cast<int32_t>(k.IoReady()); })
      .method("Step", [](CTapeOut& k, int32_t pockets) { k.Step(pockets); })
      .method("Last_Error", [](CTapeOut& k) { return k.Last_Error(); })
      .method("Wait", [](CTapeOut& k) { return k.Wait(); });
}

void lua_register_reelin(lua_State* L) {
  luab::usertype<CTapeIn> type(L, "ReelIn");
  lua_kio::bind_common(type);
  type.method("Step", [](CTapeIn& k) { return static_cast<int32_t>(k.Step()); })
      .method("Stop", [](CTapeIn& k) { return static_cast<int32_t>(k.Stop()); })
      .method("Wait", [](CTapeIn& k) { k.Wait(); });
}

void lua_register_tubeout(lua_State* L) {
  luab::usertype<CTubeOut> type(L, "TubeOut");
  // Comes before the type's own methods because Place_Next is then bound again under the same
  // name: the common binding admits nil, the later one demands a "Slot".
  lua_kio::bind_common(type);
  // The tube output counts per cell: placing needs the cell.
  type.method("Place_Next", [](CTubeOut& k, lua_kio::slot_arg slot) { k.Place_Next(slot); })
      .method("get_cell_counters", [](CTubeOut& k) { return k.get_cell_counters(); });
}

void lua_register_tubein(lua_State* L) {
  luab::usertype<CTubeIn> type(L, "TubeIn");
  // Pick_Next and Pick_Skip are bound again below with a required slot; Place_Next and Place_Skip
  // keep the common binding, which accepts nil.
  lua_kio::bind_common(type);
  // The tube input counts and blocks per cell: picking and skipping need the cell.
  type.method("Pick_Next", [](CTubeIn& k, lua_kio::slot_arg slot) { k.Pick_Next(slot); })
      .method("Pick_Skip", [](CTubeIn& k, lua_kio::slot_arg slot) { k.Pick_Skip(slot); })
      .method("get_cell_counters", [](CTubeIn& k) { return k.get_cell_counters(); });
}

// Row, Col and Dir are virtual, so a CTrashTray reached through this type reports its own grid and
// direction. In start_cell, the arguments 2 and 0 mean the third row, first column.
void lua_register_tray(lua_State* L) {
  luab::usertype<CManualTray> type(L, "Tray");
  lua_kio::bind_common(type);
  type.method("rehash", [](CManualTray& k) { k.rehash(); })
      .method("build", [](CManualTray& k) { k.build(); })
      .method("calc", [](CManualTray& k) { k.calc(); })
      // A cell position is two integers, row and column from 0.
      .method("start_cell",
              [](CManualTray& k, int32_t row, int32_t col) { k.start_cell(tray_cell_point_t{row, col}); })
      .method("Row", [](CManualTray& k) { return static_cast<int32_t>(k.Row()); })
      .method("Col", [](CManualTray& k) { return static_cast<int32_t>(k.Col()); })
      .method("Dir", [](CManualTray& k) { return k.Dir(); })
      .method("retrieve_northwest", [](CManualTray& k) { return corner(k.retrieve_northwest()); })
      .method("retrieve_northeast", [](CManualTray& k) { return corner(k.retrieve_northeast()); })
      .method("retrieve_southeast", [](CManualTray& k) { return corner(k.retrieve_southeast()); });
}

void lua_media_install() {
  // All five registrars have the same signature, so one paired with the wrong place would still
  // compile.
  lua_globals_add(lua_slot::reelout, lua_register_reelout);
  lua_globals_add(lua_slot::reelin, lua_register_reelin);
  lua_globals_add(lua_slot::tubeout, lua_register_tubeout);
  lua_globals_add(lua_slot::tubein, lua_register_tubein);
  lua_globals_add(lua_slot::tray, lua_register_tray);
}
