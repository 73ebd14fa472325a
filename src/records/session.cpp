#include "records/session.h"

#include <chrono>
#include <mutex>

#include "config/settings.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/bnw_texts.h"
#include "records/db_s.h"
#include "core/db_stmt.h"
#include "records/record_signals.h"
#include "records/unit_columns.h"

boost::signals2::signal<void()> sig_new_session;

namespace {

std::mutex g_session_mutex;
std::optional<session_info_t> g_session;

[[noreturn]] void reject(const char* text) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(text));
}

}  // namespace

std::optional<int64_t> session_rowid_by_name(const std::string& name) {
  auto st = DB_STMT(db_s_checked(), "SELECT rowid FROM session9 where name = ?;");
  st.bind_text(1, name);
  std::optional<int64_t> out;
  if (st.step()) out = st.column_int64(0);
  st.finalize();
  return out;
}

std::optional<session_info_t> session_load(int64_t rowid) {
  auto st = DB_STMT(db_s_checked(), "SELECT rowid,* FROM session9 where rowid=?;");
  st.bind_int64(1, rowid);
  std::optional<session_info_t> out;
  if (st.step()) {
    session_info_t r;
    r.rowid = rowid;
    unit_read_columns(st, r);
    r.pid = st.column_int64(11);
    r.jid = st.column_int64(12);
    out = std::move(r);
  }
  st.finalize();
  return out;
}

void session_insert(const session_info_t& r) {
  auto st = DB_STMT(db_s_checked(),
                    "insert into session9(name, info, qty, counter, pass, fail, used, start_at, stop_at, jid, pid) "
                    "values (?, ?, ?,?, ?, ?,?, ?, ?, ?, ?);");
  unit_bind_columns(st, r);
  st.bind_int64(10, r.jid).bind_int64(11, r.pid);
  st.step_done();
  st.finalize();
}

void session_update(const session_info_t& r) {
  // jid and pid belong to the row from its insert on.
  auto st = DB_STMT(db_s_checked(),
                    "update session9 set name = ?,info = ?,qty = ?,counter = ?,pass = ?,fail = ?,used = ?,"
                    "start_at = ?,stop_at = ? where rowid=?;");
  unit_bind_columns(st, r);
  st.bind_int64(10, r.rowid);
  st.step_done();
  st.finalize();
}

std::vector<int64_t> session_rowids_top(const std::string& from, const std::string& to) {
  auto st = DB_STMT(db_s_checked(),
                    "SELECT rowid FROM (select rowid, (pass+fail) as total from session9 where start_at between ? "
                    "and ? and stop_at between ? and ? ORDER BY total desc LIMIT 100) order by rowid desc;");
  st.bind_text(1, from).bind_text(2, to).bind_text(3, from).bind_text(4, to);
  std::vector<int64_t> out;
  while (st.step()) out.push_back(st.column_int64(0));
  st.finalize();
  return out;
}

Json::Value session_to_json(const session_info_t& r) {
  Json::Value out = info_to_json(r);
  out["jid"] = Json::Int64(r.jid);
  out["pid"] = Json::Int64(r.pid);
  return out;
}

session_info_t session_info_from_json(const Json::Value& v) {
  session_info_t r;
  r.start_at = r.stop_at = r.ts = info_now();
  session_info_merge_json(r, v);
  return r;
}

void session_info_merge_json(session_info_t& r, const Json::Value& v) {
  if (!v.isObject()) return;
  info_merge_json(r, v);
  const Json::Value& jid = v["jid"];
  if (jid.isInt64()) r.jid = jid.asInt64();
  const Json::Value& pid = v["pid"];
  if (pid.isInt64()) r.pid = pid.asInt64();
}

Json::Value session_parse_json(const std::string& text) { return info_parse_json(text); }

int64_t session_new(const Json::Value& request) {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  g_session.reset();

  const bool is_object = request.isObject();
  if (!is_object || !request["name"].isString()) reject("Need name to create session!");
  if (!request.isMember("info")) reject("Need info to create session!");
  const Json::Value& qty = request["qty"];
  if (!(qty.isObject() || qty.isInt())) reject("Need quantity to create session!");

  try {
    const std::string name = request["name"].asString();
    if (auto rowid = session_rowid_by_name(name); rowid && (g_session = session_load(*rowid))) {
      session_info_merge_json(*g_session, request);
      session_update(*g_session);
    } else {
      g_session = session_info_from_json(request);
      session_insert(*g_session);
      g_session->rowid = session_rowid_by_name(g_session->name).value_or(-1);
    }
  } catch (...) {
    // A half-built session (not stored, rowid -1) would swallow every later count and
    // tag parcels with a row that does not exist; leave none current instead.
    g_session.reset();
    throw;
  }

  settings_put_int("last_session_id", g_session->rowid);
  sig_new_session();
  return g_session->rowid;
}

std::optional<int64_t> session_open() {
  scope_tracer tracer("session_open");
  std::lock_guard<std::mutex> lock(g_session_mutex);
  g_session.reset();
  const int64_t rowid = settings_get_int("last_session_id", -1);
  if (rowid < 0) return std::nullopt;
  g_session = session_load(rowid);
  if (!g_session) return std::nullopt;
  return g_session->rowid;
}

void session_reset() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  g_session.reset();
}

void session_start() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (g_session) g_session->start_at = info_now();
}

void session_stop() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (g_session) g_session->stop_at = info_now();
}

void session_sync() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (g_session) session_update(*g_session);
}

void session_pass_incr() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (g_session) ++g_session->pass;
}

void session_fail_incr() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (g_session) ++g_session->fail;
}

void session_used_incr(int n) {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (g_session) g_session->used += static_cast<int64_t>(n);
}

void session_device_socket_code(const std::string& device, const std::string& socket, int code) {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (g_session) info_counter_add_code(g_session->counter, device, socket, code);
}

std::optional<session_info_t> session_current() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  return g_session;
}

Json::Value session_this_json() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  if (!g_session) return Json::Value();
  return session_to_json(*g_session);
}

Json::Value session_json_by_rowid(int64_t rowid) {
  auto r = session_load(rowid);
  if (!r) return Json::Value();
  return session_to_json(*r);
}

Json::Value sessions_get(const std::string& from, const std::string& to) {
  scope_stopwatch watch("sessions_get");
  using clock = std::chrono::system_clock;
  const auto t0 = clock::now();
  const std::vector<int64_t> rowids = session_rowids_top(from, to);
  const auto t1 = clock::now();

  Json::Value out(Json::arrayValue);
  for (int64_t rowid : rowids) out.append(session_json_by_rowid(rowid));
  const auto t2 = clock::now();

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  BOT_LOG(debug) << "sessions: " << duration_cast<milliseconds>(t1 - t0).count() << ", "
                 << duration_cast<milliseconds>(t2 - t1).count();
  return out;
}
