/*
 * Builds the script side of points, quantities, production records and working paths. Project,
 * session and job share one template: it registers the record type, then derives the global names
 * from a prefix and binds them to that kind's functions. Creating a record takes a separate route,
 * since its JSON argument is read straight from the Lua stack. The installer only assigns each
 * registration to a slot, and the slots decide when and in what order they run.
 */
#include "lua/lua_records.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "core/json_utils.h"
#include "core/ka_point.h"
#include "core/paths.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "records/job.h"
#include "records/project.h"
#include "records/quantity.h"
#include "records/session.h"

namespace luab {
// Tests the exact Lua type, because lua_tolstring would also accept a number: the number 5 is
// refused, while the string "5" goes to the parser. Failures leave as C++ exceptions, so call this
// from inside luab::guard.
Json::Value arg_json(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TSTRING) detail::throw_bad_argument(L, index, "JSON text");
  // The explicit length keeps zero bytes inside the Lua string, where a plain C string would end
  // at the first one.
  size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  Json::Value value;
  std::string errors;
  if (!json_parse(std::string(text, size), value, &errors)) throw std::runtime_error(errors);
  return value;
}
}  // namespace luab

namespace {

// The record operations take their JSON through this wrapper: the reader needs the stack.
template <class New>
int record_new_call(lua_State* L, New make) {
  // The guard turns an exception from the JSON reader or from make into a Lua error. The lambda
  // holds its own copy of make.
  return luab::guard(L, [make](lua_State* L) {
    Json::Value request = luab::arg_json(L, 1);
    // The new record's id is the single result, widened to Lua's integer type.
    lua_pushinteger(L, static_cast<lua_Integer>(make(request)));
    return 1;
  });
}

// The nine fields every production record shares. qty reads as a view into this record value:
// the view shares the value's ownership, so it stays valid after the record is dropped.
template <class R>
void bind_record_type(lua_State* L, const char* name) {
  // Reading and assigning qty differ: after "local q = info.qty", setting q.qty changes info,
  // whereas "info.qty = q" copies the values in, and later changes to q leave info alone. The
  // "template" keyword is required because the type of this object depends on R.
  luab::usertype<R> type(L, name);
  type.template field<int64_t>("rowid", &R::rowid)
      .template field<std::string>("name", &R::name)
      .property(
          "qty", [](std::shared_ptr<R> self) { return std::shared_ptr<quantity>(self, &self->qty); },
          [](R& self, const quantity& q) { self.qty = q; })
      .template field<int64_t>("pass", &R::pass)
      .template field<int64_t>("fail", &R::fail)
      .template field<int64_t>("used", &R::used)
      .template field<int64_t>("start_at", &R::start_at)
      .template field<int64_t>("stop_at", &R::stop_at)
      .template field<int64_t>("ts", &R::ts);
}

// Filled by position in the register functions below. All members have the same signature, so two
// swapped entries would still compile and bind a script name to the wrong operation; keep the
// order start, stop, sync, pass_incr, fail_incr, reset.
struct record_ops {
  void (*start)();
  void (*stop)();
  void (*sync)();
  void (*pass_incr)();
  void (*fail_incr)();
  void (*reset)();
};

// With the prefix "job" this makes this_job_info, job_open, job_start and so on. The callables are
// template parameters because their signatures may differ between record kinds, while the plain
// void() operations fit into one struct.
template <class R, class Current, class Open, class UsedIncr, class Code>
void bind_record_globals(lua_State* L, const std::string& prefix, const char* type_name, Current current,
                         Open open, UsedIncr used_incr, Code code, const record_ops& ops) {
  bind_record_type<R>(L, type_name);
  // The explicit return type brings each kind's result to an optional record by value. A script
  // that writes to its fields therefore changes its own copy, not the record the program counts
  // on.
  luab::set_function(L, ("this_" + prefix + "_info").c_str(), [current]() -> std::optional<R> { return current(); });
  luab::set_function(L, (prefix + "_open").c_str(), [open] { return open(); });
  luab::set_function(L, (prefix + "_start").c_str(), ops.start);
  luab::set_function(L, (prefix + "_stop").c_str(), ops.stop);
  luab::set_function(L, (prefix + "_sync").c_str(), ops.sync);
  // Fixes the script's argument as a 32-bit integer and drops whatever the bound function returns.
  luab::set_function(L, (prefix + "_used_incr").c_str(), [used_incr](int32_t n) { used_incr(n); });
  luab::set_function(L, (prefix + "_pass_incr").c_str(), ops.pass_incr);
  luab::set_function(L, (prefix + "_fail_incr").c_str(), ops.fail_incr);
  luab::set_function(L, (prefix + "_reset").c_str(), ops.reset);
  luab::set_function(L, (prefix + "_device_socket_code").c_str(),
                     [code](const std::string& device, const std::string& socket, int32_t c) { code(device, socket, c); });
}

// Lua needs a plain function taking only the state, so each record kind gets a small wrapper that
// supplies its own creator.
int project_new_l(lua_State* L) { return record_new_call(L, project_new); }
int session_new_l(lua_State* L) { return record_new_call(L, session_new); }
int job_new_l(lua_State* L) { return record_new_call(L, job_new); }

}  // namespace

// The coordinate index of set is a template argument, fixed at compile time, hence one lambda for
// each axis.
void lua_register_point(lua_State* L) {
  luab::usertype<ka_point_t> type(L, "Point");
  type.method("get_x", [](const ka_point_t& p) { return p.x(); })
      .method("get_y", [](const ka_point_t& p) { return p.y(); })
      .method("get_z", [](const ka_point_t& p) { return p.z(); })
      .method("set_x", [](ka_point_t& p, double v) { p.set<0>(v); })
      .method("set_y", [](ka_point_t& p, double v) { p.set<1>(v); })
      .method("set_z", [](ka_point_t& p, double v) { p.set<2>(v); });
  // Scripts make points through this global; the shared pointer lets the handle own the new point.
  luab::set_function(L, "new_point", [](double x, double y, double z) { return std::make_shared<ka_point_t>(x, y, z); });
}

void lua_register_quantity(lua_State* L) {
  luab::usertype<quantity> type(L, "quantity");
  // The enum ctrl crosses into Lua as its number, in both directions.
  type.field("qty", &quantity::qty)
      .property(
          "ctrl", [](const quantity& q) { return static_cast<int32_t>(q.ctrl); },
          [](quantity& q, luab::exact_int32 v) { q.ctrl = static_cast<qty_ctrl_e>(v.value); });
}

void lua_register_project(lua_State* L) {
  bind_record_globals<project_info_t>(L, "project", "project_info_t", project_current, project_open,
                                      project_used_incr, project_device_socket_code,
                                      {project_start, project_stop, project_sync, project_pass_incr,
                                       project_fail_incr, project_reset});
  luab::set_function(L, "project_new", &project_new_l);
}

void lua_register_session(lua_State* L) {
  // The socket code function is wrapped in a lambda here, where project and job pass theirs
  // directly; scripts call all three with the same device, socket and code.
  bind_record_globals<session_info_t>(
      L, "session", "session_info_t", session_current, session_open, session_used_incr,
      [](const std::string& d, const std::string& s, int32_t c) { session_device_socket_code(d, s, c); },
      {session_start, session_stop, session_sync, session_pass_incr, session_fail_incr, session_reset});
  luab::set_function(L, "session_new", &session_new_l);
}

void lua_register_job(lua_State* L) {
  bind_record_globals<job_info_t>(L, "job", "job_info_t", job_current, job_open, job_used_incr,
                                  job_device_socket_code,
                                  {job_start, job_stop, job_sync, job_pass_incr, job_fail_incr, job_reset});
  luab::set_function(L, "job_new", &job_new_l);
}

// Each path is asked for when the script calls, not stored at registration, so the answer is the
// one current at that moment. Paths are handed over as plain text.
void lua_register_paths(lua_State* L) {
  luab::set_function(L, "path_bin", [] { return path_bin().string(); });
  luab::set_function(L, "path_system", [] { return path_system().string(); });
  luab::set_function(L, "path_inst", [] { return path_inst().string(); });
  luab::set_function(L, "path_work", [] { return path_work().string(); });
  luab::set_function(L, "path_lib", [] { return path_lib().string(); });
  luab::set_function(L, "path_output", [] { return path_output().string(); });
  luab::set_function(L, "path_temp", [] { return path_temp().string(); });
  luab::set_function(L, "paths_setup", [] { paths_setup(); });
  luab::set_function(L, "paths_info", [] { return paths_info(); });
}

// The order of these lines does not matter, since binders run by slot number. They must be in
// place before lua_init and lua_init_api run the slots; a binder added afterwards does not reach
// that state.
void lua_records_install() {
  lua_globals_add(lua_slot::point, lua_register_point);
  lua_globals_add(lua_slot::quantity, lua_register_quantity);
  lua_globals_add(lua_slot::project, lua_register_project);
  lua_globals_add(lua_slot::session, lua_register_session);
  lua_globals_add(lua_slot::job, lua_register_job);
  lua_globals_add(lua_slot::paths, lua_register_paths);
}
