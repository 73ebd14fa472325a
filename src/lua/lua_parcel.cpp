/*
 * Gives scripts the type Parcel and carries the machine's times to it. A ptime wrapped by
 * lua_push_time passes through Lua as a lua_time handle, and the parcel's four time methods unwrap
 * it again. Installing only files the registration in its slot; the type appears in a state once
 * that slot is run on it.
 */
#include "lua/lua_parcel.h"

#include <memory>

#include "lua/lua_bind.h"
#include "lua/lua_time.h"
#include "lua/scriptify.h"
#include "records/parcel.h"

// Copies the time into a new shared value on each push, so the script's handle does not depend on
// the caller's ptime.
void lua_push_time(lua_State* L, const boost::posix_time::ptime& at) {
  luab::name_class<lua_time>("time");
  luab::push_handle(L, std::make_shared<lua_time>(lua_time{at}), true);
}

void lua_register_parcel(lua_State* L) {
  // Named here too, because the time methods below take a lua_time and a script may reach them
  // before any time has been pushed.
  luab::name_class<lua_time>("time");
  luab::usertype<CParcel> type(L, "Parcel");
  // Each handle is an object of its own: two handles on one id never compare equal.
  type.constructor([] { return std::make_shared<CParcel>(); })
      .constructor([](int64_t id) { return std::make_shared<CParcel>(id); });
  // Methods taking a time go through lambdas because CParcel is given the ptime inside, not the
  // Lua wrapper; the rest bind the member functions directly.
  type.method("status_code", &CParcel::status_code)
      .method("set_status_code", &CParcel::set_status_code)
      .method("pick_at", [](CParcel& p, const lua_time& t) { p.pick_at(t.at); })
      .method("start_at", [](CParcel& p, const lua_time& t) { p.start_at(t.at); })
      .method("stop_at", [](CParcel& p, const lua_time& t) { p.stop_at(t.at); })
      .method("id", &CParcel::id)
      .method("set_nozzle_in_nid", &CParcel::set_nozzle_in_nid)
      .method("get_nozzle_in_nid", &CParcel::get_nozzle_in_nid)
      .method("set_nozzle_out_nid", &CParcel::set_nozzle_out_nid)
      .method("get_nozzle_out_nid", &CParcel::get_nozzle_out_nid)
      .method("set_device_socket", &CParcel::set_device_socket)
      // Scripts read the chosen socket here; the programming socket is written only.
      .method("get_device_socket", &CParcel::get_dest_socket)
      .method("set_out_cell", &CParcel::set_out_cell)
      .method("get_out_cell", &CParcel::get_out_cell)
      .method("set_in_cell", &CParcel::set_in_cell)
      .method("get_in_cell", &CParcel::get_in_cell)
      .method("set_dest_socket", &CParcel::set_dest_socket)
      .method("get_dest_socket", &CParcel::get_dest_socket)
      .method("set_dest_slot", &CParcel::set_dest_slot)
      .method("get_dest_slot", &CParcel::get_dest_slot)
      .method("set_mark", &CParcel::set_mark)
      .method("get_mark", &CParcel::get_mark)
      .method("set_embed", &CParcel::set_embed)
      .method("get_embed", &CParcel::get_embed)
      .method("place_at", [](CParcel& p, const lua_time& t) { p.place_at(t.at); })
      .method("is_dirty", &CParcel::is_dirty);
}

// A slot keeps its first binder, so a repeated install changes nothing.
void lua_parcel_install() { lua_globals_add(lua_slot::parcel, lua_register_parcel); }
