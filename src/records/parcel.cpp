#include "records/parcel.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/db_batch.h"
#include "records/db_s.h"
#include "core/db_stmt.h"
#include "records/quantity.h"
#include "records/session.h"

namespace {

std::mutex g_parcel_mutex;
std::map<int64_t, parcel_info_t> g_parcels;
std::atomic<int64_t> g_next_id{0};
// The next id when the ids were last continued from the table: every row below it was there
// before, stored by an earlier run of the program.
std::atomic<int64_t> g_first_own_id{0};
// Set once the largest id has been handed out (or is stored already): no id is left.
std::atomic<bool> g_ids_used_up{false};

bool id_handed_out(int64_t id) { return id < g_next_id.load() || g_ids_used_up.load(); }

[[noreturn]] void no_id_left() {
  BOTEX_THROW(BE_GENERIC, botex_info_json("No parcel id is left: the parcel table already holds row " +
                                          std::to_string(std::numeric_limits<int64_t>::max()) + "."));
}

parcel_info_t default_record(int64_t id) {
  parcel_info_t r;
  r.rowid = id;
  return r;
}

// The stored row of id into the live map; false (and nothing stored) when there is none.
bool load_locked(int64_t id) {
  auto st = DB_STMT(db_s_checked(),
                    "select code, embed, mark, source, dest_socket, pick_at, in_nid, socket, start_at, stop_at, "
                    "place_at, out_nid, dest_slot, sink, sid from parcel where rowid = ?;");
  st.bind_int64(1, id);
  if (!st.step()) {
    st.finalize();
    return false;
  }
  parcel_info_t r;
  r.rowid = id;
  r.code = static_cast<int32_t>(st.column_int64(0));
  r.embed = static_cast<int32_t>(st.column_int64(1));
  r.mark = st.column_text(2);
  r.source = st.column_text(3);
  r.dest_socket = st.column_text(4);
  r.pick_at = st.column_text(5);
  r.in_nid = static_cast<int32_t>(st.column_int64(6));
  r.socket = st.column_text(7);
  r.start_at = st.column_text(8);
  r.stop_at = st.column_text(9);
  r.place_at = st.column_text(10);
  r.out_nid = static_cast<int32_t>(st.column_int64(11));
  r.dest_slot = st.column_text(12);
  r.sink = st.column_text(13);
  r.sid = st.column_int64(14);
  r.row_is_own = true;
  st.finalize();
  g_parcels[id] = std::move(r);
  return true;
}

// The record of id, held under the parcel mutex. A parcel that left the live map after it
// was written comes back from its row first: a record of defaults must never be written
// over a chip's stored history.
parcel_info_t& record_locked(int64_t id) {
  auto it = g_parcels.find(id);
  if (it != g_parcels.end()) return it->second;
  if (id_handed_out(id) && load_locked(id)) return g_parcels.at(id);
  return g_parcels.emplace(id, default_record(id)).first->second;
}

std::string time_text(const boost::posix_time::ptime& t) { return utc_time_text(ptime_to_time_t(t)); }

// The next id. Taken without the parcel mutex: the write-behind's batch takes a fresh id inside
// the connection's lock, where it must not wait for that mutex (a record read back from its row
// takes the two the other way round).
int64_t take_id() {
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  int64_t id = g_next_id.load();
  for (;;) {
    if (g_ids_used_up) no_id_left();
    // The top id goes to one taker only; the next id stays there.
    if (id == top) {
      if (g_ids_used_up.exchange(true)) no_id_left();
      return id;
    }
    if (g_next_id.compare_exchange_weak(id, id + 1)) return id;
  }
}

// The insert and the replace of one batch, made once and run for each record.
class row_writer {
 public:
  explicit row_writer(sqlite3* db)
      : db_(db),
        insert_(DB_STMT(db, (std::string("INSERT INTO ") + k_columns + " ON CONFLICT DO NOTHING;").c_str())),
        replace_(DB_STMT(db, (std::string("INSERT OR REPLACE INTO ") + k_columns + ";").c_str())) {}
  ~row_writer() {
    insert_.finalize();
    replace_.finalize();
  }
  row_writer(const row_writer&) = delete;
  row_writer& operator=(const row_writer&) = delete;

  // Writes r under its rowid, or under a fresh id when an earlier process's row holds that one;
  // the rowid it was written under. Inside the batch; needs no parcel mutex.
  int64_t write(const parcel_info_t& r) {
    // A parcel goes in with a plain insert, which leaves a row already there alone; only such
    // a row (its own, written before its chip was placed or brought back, or put at an id this
    // process hands out) goes through the replace. A replace on a table with indexes copies
    // every page it touches into a statement journal: done for every row, that was most of
    // the batch's time.
    if (run(insert_, r)) return r.rowid;
    if (r.row_is_own || r.rowid >= g_first_own_id.load()) {
      run(replace_, r);
      return r.rowid;
    }
    parcel_info_t moved = r;
    do moved.rowid = take_id();
    while (!run(insert_, moved));
    BOT_LOG(error) << "parcel " << r.rowid << ": that row was stored by an earlier run of the program and stays; "
                   << "this chip's record is written as parcel " << moved.rowid;
    return moved.rowid;
  }

 private:
  static constexpr const char* k_columns =
      "parcel (code, embed, mark, source, dest_socket, pick_at, in_nid, socket, start_at, stop_at, place_at, "
      "out_nid, dest_slot, sink, sid, rowid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

  // Bound values, never SQL: marks and names come from scripts and the host. Numbers are bound
  // as numbers, which the integer columns store as the same integers they made of the text.
  // Whether a row was written.
  bool run(db_stmt& st, const parcel_info_t& r) {
    st.bind_int(1, r.code)
        .bind_int(2, r.embed)
        .bind_text(3, r.mark)
        .bind_text(4, r.source)
        .bind_text(5, r.dest_socket)
        .bind_text(6, r.pick_at)
        .bind_int(7, r.in_nid)
        .bind_text(8, r.socket)
        .bind_text(9, r.start_at)
        .bind_text(10, r.stop_at)
        .bind_text(11, r.place_at)
        .bind_int(12, r.out_nid)
        .bind_text(13, r.dest_slot)
        .bind_text(14, r.sink)
        .bind_int64(15, r.sid)
        .bind_int64(16, r.rowid);
    st.step_done();
    st.reset();
    return sqlite3_changes(db_) > 0;
  }

  sqlite3* db_;
  db_stmt insert_;
  db_stmt replace_;
};

bool placed(const parcel_info_t& r) { return !r.sink.empty() && !r.place_at.empty(); }

// Writes every live record in one batch with `also`, then drops those placed. Under the parcel
// mutex; written in place, since the records are many at a run's end. A failure writes and
// drops nothing: the records (their rowids too) stay as they were, for the next write.
void persist_all_locked(const std::function<void()>& also) {
  if (g_parcels.empty() && !also) return;
  // The records written under another rowid than their own, applied once the batch stands.
  std::vector<std::pair<parcel_info_t*, int64_t>> moved;
  {
    sqlite3* db = db_s_checked();
    auto batch = DB_BATCH(db, "parcel_persist");
    // Taken back on failure before the batch lets the connection go: until then nobody else
    // takes ids (new parcels wait for the parcel mutex, the write-behind for the connection).
    const int64_t next_id = g_next_id.load();
    const bool used_up = g_ids_used_up.load();
    try {
      {
        row_writer writer(db);
        for (auto& [id, r] : g_parcels)
          if (const int64_t rowid = writer.write(r); rowid != r.rowid) moved.emplace_back(&r, rowid);
      }
      if (also) also();
      batch.commit();
    } catch (...) {
      g_next_id.store(next_id);
      g_ids_used_up = used_up;
      throw;
    }
  }
  for (auto& [r, rowid] : moved) r->rowid = rowid;
  for (auto it = g_parcels.begin(); it != g_parcels.end();) {
    if (placed(it->second)) {
      it = g_parcels.erase(it);
    } else {
      it->second.row_is_own = true;
      ++it;
    }
  }
}

}  // namespace

CParcel::CParcel() {
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  id_ = take_id();
  parcel_info_t r = default_record(id_);
  // The session mutex is taken inside the parcel mutex, never the other way round.
  if (auto s = session_current()) r.sid = s->rowid;
  g_parcels[id_] = std::move(r);
}

CParcel::CParcel(int64_t id) : id_(id) {
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  if (id_handed_out(id) && g_parcels.find(id) == g_parcels.end()) load(id);
}

void CParcel::load(int64_t id) {
  if (load_locked(id)) return;
  BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR, record [" + std::to_string(id) + "] not found."));
}

#define PARCEL_READ(type, name, field)                   \
  type CParcel::name() const {                           \
    std::lock_guard<std::mutex> lock(g_parcel_mutex);    \
    return record_locked(id_).field;                     \
  }
#define PARCEL_WRITE(type, name, field)               \
  void CParcel::name(type v) {                        \
    std::lock_guard<std::mutex> lock(g_parcel_mutex); \
    record_locked(id_).field = v;                     \
    dirty_ = true;                                    \
  }

PARCEL_READ(int, status_code, code)
PARCEL_READ(int, get_embed, embed)
PARCEL_READ(int, get_nozzle_in_nid, in_nid)
PARCEL_READ(int, get_nozzle_out_nid, out_nid)
PARCEL_READ(std::string, get_mark, mark)
PARCEL_READ(std::string, get_in_cell, source)
PARCEL_READ(std::string, get_dest_socket, dest_socket)
PARCEL_READ(std::string, get_dest_slot, dest_slot)
PARCEL_READ(std::string, get_out_cell, sink)

PARCEL_WRITE(int, set_status_code, code)
PARCEL_WRITE(int, set_embed, embed)
PARCEL_WRITE(int, set_nozzle_in_nid, in_nid)
PARCEL_WRITE(int, set_nozzle_out_nid, out_nid)
PARCEL_WRITE(const std::string&, set_mark, mark)
PARCEL_WRITE(const std::string&, set_in_cell, source)
PARCEL_WRITE(const std::string&, set_dest_socket, dest_socket)
PARCEL_WRITE(const std::string&, set_device_socket, socket)
PARCEL_WRITE(const std::string&, set_dest_slot, dest_slot)
PARCEL_WRITE(const std::string&, set_out_cell, sink)

#undef PARCEL_READ
#undef PARCEL_WRITE

int64_t CParcel::id() const {
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  return id_;
}

bool CParcel::is_dirty() const {
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  return dirty_;
}

#define PARCEL_TIME(name)                                        \
  void CParcel::name(const boost::posix_time::ptime& t) {        \
    const std::string text = time_text(t);                       \
    std::lock_guard<std::mutex> lock(g_parcel_mutex);            \
    record_locked(id_).name = text;                              \
    dirty_ = true;                                               \
  }

PARCEL_TIME(pick_at)
PARCEL_TIME(start_at)
PARCEL_TIME(stop_at)
PARCEL_TIME(place_at)

#undef PARCEL_TIME

void CParcel::set_offset(const ka_point_t& p) {
  Json::Value v(Json::objectValue);
  v["x"] = p.x();
  v["y"] = p.y();
  v["z"] = p.z();
  const std::string text = json_to_string(v);
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  record_locked(id_).offset = text;
  dirty_ = true;
}

ka_point_t CParcel::get_offset() const {
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  const std::string& text = record_locked(id_).offset;
  if (text.empty()) return ka_point_t();
  const Json::Value v = parcel_parse_json(text);
  if (!v.isObject() || !v.isMember("x") || !v.isMember("y")) return ka_point_t();
  try {
    return ka_point_t(v["x"].asDouble(), v["y"].asDouble(), v["z"].asDouble());
  } catch (const std::exception&) {
    return ka_point_t();
  }
}

Json::Value parcel_parse_json(const std::string& text) { return info_parse_json(text); }

void parcel_init_next_id() {
  auto st = DB_STMT(db_s_checked(), "select max(rowid) from parcel;");
  if (st.step()) {
    if (st.is_null(0)) {
      g_next_id.store(0);
      g_ids_used_up = false;
    } else if (sqlite3_column_type(st.get(), 0) == SQLITE_INTEGER) {
      const int64_t max = st.column_int64(0);
      // max + 1 would wrap to the most negative id, and every restart would hand out the
      // same ids again over the rows written since.
      g_ids_used_up = max == std::numeric_limits<int64_t>::max();
      g_next_id.store(g_ids_used_up ? max : max + 1);
    }
  }
  st.finalize();
  g_first_own_id.store(g_next_id.load());
  if (g_ids_used_up) no_id_left();
}

void parcel_persist_all() { parcel_persist_all(nullptr); }

void parcel_persist_all(const std::function<void()>& also) {
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  const bool any = !g_parcels.empty();
  persist_all_locked(also);
  if (!any) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  BOT_LOG(debug) << "parcels persistance used: " << static_cast<double>(ms) / 1000 << " seconds";
}

void parcel_persist_ids(const std::vector<int64_t>& ids, const std::function<void()>& also) {
  // Copies of the few records, written without the parcel mutex: the run's threads take it at
  // every step and must not wait for the database.
  std::vector<int64_t> live;
  std::vector<parcel_info_t> rows;
  {
    std::lock_guard<std::mutex> lock(g_parcel_mutex);
    rows.reserve(ids.size());
    for (int64_t id : ids)
      if (auto it = g_parcels.find(id); it != g_parcels.end()) {
        live.push_back(id);
        rows.push_back(it->second);
      }
  }
  if (rows.empty() && !also) return;
  std::vector<int64_t> rowids(rows.size());
  {
    sqlite3* db = db_s_checked();
    auto batch = DB_BATCH(db, "parcel_persist");
    {
      row_writer writer(db);
      for (size_t i = 0; i < rows.size(); ++i) rowids[i] = writer.write(rows[i]);
    }
    if (also) also();
    batch.commit();
  }
  // A record changed since its copy stays live, so that the next write has the change; one
  // that was dropped meanwhile comes back from the row just written.
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto it = g_parcels.find(live[i]);
    if (it == g_parcels.end()) continue;
    if (it->second == rows[i] && placed(rows[i])) {
      g_parcels.erase(it);
    } else {
      it->second.rowid = rowids[i];
      it->second.row_is_own = true;
    }
  }
}

void parcel_drop_live(const std::set<int64_t>& keep) {
  std::lock_guard<std::mutex> lock(g_parcel_mutex);
  for (auto it = g_parcels.begin(); it != g_parcels.end();) {
    if (keep.count(it->first) != 0)
      ++it;
    else
      it = g_parcels.erase(it);
  }
}
