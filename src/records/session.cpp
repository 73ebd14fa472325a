#include "records/session.h"

#include <chrono>

#include "core/debug.h"
#include "core/bnw_texts.h"
#include "records/db_s.h"
#include "records/production_state.h"
#include "core/db_stmt.h"
#include "records/record_signals.h"
#include "records/unit_columns.h"
#include "records/unit_current.h"

boost::signals2::signal<void()> sig_new_session;

namespace {

const unit_family_of<session_info_t>& family() {
  static const unit_family_of<session_info_t> f{
      {&session_rowid_by_name, &session_load, &session_insert, &session_update, &session_info_from_json,
       &session_info_merge_json, &session_to_json},
      "Need name to create session!",
      "Need info to create session!",
      "Need quantity to create session!",
      "No session with this id!",
      "last_session_id",
      "session_open",
      false,
      [] { sig_new_session(); },
      false,
      true};
  return f;
}

unit_current_of<session_info_t>& the_session() {
  static unit_current_of<session_info_t> c(family());
  return c;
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

// A session no run holds is written before it is replaced: by the one writer, whose lock comes
// before the session's mutex.
int64_t session_new(const Json::Value& request) {
  const auto writer = production_rows_lock();
  return the_session().create(request);
}
std::optional<int64_t> session_open() {
  const auto writer = production_rows_lock();
  return the_session().open();
}
void session_reset() {
  const auto writer = production_rows_lock();
  the_session().reset();
}
void session_start() {
  the_session().if_open([](session_info_t& r) { r.start_at = info_now(); });
}
void session_stop() {
  // The run lets go of its session: what is counted into it from now on is written at once.
  the_session().locked([](std::optional<session_info_t>& r, bool& held) {
    if (r) r->stop_at = info_now();
    held = false;
  });
}
void session_sync() { the_session().sync(); }

namespace {

// Counts into the current session in one step under its mutex: the count lands in the session
// current then, without waiting for anything first. One that no run holds (stopped, reopened at
// start-up) is then written by the one writer, whichever no run's session is current by then:
// no run's end would write it, and one replaced in between was written by its replacement. A
// run's count stays in memory; so does one made while booking a placed chip, whose batch
// writes the rows after it.
template <class Fn>
void session_count(Fn&& fn) {
  const bool unheld = the_session().locked([&](std::optional<session_info_t>& r, bool& held) {
    if (!r) return false;
    fn(*r);
    return !held;
  });
  if (!unheld) return;
  const auto writer = production_rows_lock();
  if (!writer.owns_lock()) return;
  the_session().locked([&](std::optional<session_info_t>& r, bool& held) {
    if (r && !held) session_update(*r);
  });
}

}  // namespace

void session_pass_incr() {
  session_count([](session_info_t& r) { ++r.pass; });
}
void session_fail_incr() {
  session_count([](session_info_t& r) { ++r.fail; });
}
void session_used_incr(int n) {
  session_count([n](session_info_t& r) { r.used += static_cast<int64_t>(n); });
}
void session_clock_incr(int seconds) {
  the_session().if_open([seconds](session_info_t& r) { r.used += static_cast<int64_t>(seconds); });
}
void session_device_socket_code(const std::string& device, const std::string& socket, int code) {
  session_count([&](session_info_t& r) { info_counter_add_code(r.counter, device, socket, code); });
}

bool session_book_socket_codes(
    int64_t sid, const std::function<void(const session_count_code& count, bool held_by_run, bool writes_rows)>& book) {
  return the_session().locked([&](std::optional<session_info_t>& r, bool& held) {
    // Held to the end, so that a failure puts back exactly what this booking changed.
    const bool current = r && (sid < 0 || r->rowid == sid);
    const Json::Value before = r ? r->counter : Json::Value();
    try {
      book(
          [&](const std::string& device, const std::string& socket, int code) {
            if (current) {
              info_counter_add_code(r->counter, device, socket, code);
              if (!held) session_update(*r);
            } else if (sid >= 0) {
              // A run that started under an earlier session ended after it: its row takes the
              // code. Read and written under the session mutex, so two such results cannot lose one.
              if (auto stored = session_load(sid)) {
                info_counter_add_code(stored->counter, device, socket, code);
                session_update(*stored);
              } else {
                BOT_LOG(error) << "session " << sid << " is gone: " << device << ", " << socket << ", " << code;
              }
            }
          },
          r && held, current ? !held : sid >= 0);
    } catch (...) {
      if (r) r->counter = before;
      throw;
    }
    return r && held;
  });
}

std::optional<session_info_t> session_current() { return the_session().current(); }
std::optional<unit_tally> session_current_tally() { return the_session().read(tally_of); }
Json::Value session_this_json() { return the_session().this_json(); }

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
