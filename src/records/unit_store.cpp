#include "records/unit_store.h"

#include <cstdint>

#include "core/json_utils.h"
#include "engine/bnw_texts.h"
#include "records/db_s.h"
#include "records/db_stmt.h"

const unit_sql project_sql = {
    "SELECT rowid FROM project9 where name = ?;",
    "SELECT rowid,* FROM project9 where rowid=?;",
    "insert into project9(name, info, qty, counter, pass, fail, used, start_at, stop_at) values (?, ?, ?,?, ?, ?,?, ?, ?);",
    "update project9 set name = ?,info = ?,qty = ?,counter = ?,pass = ?,fail = ?,used = ?,start_at = ?,stop_at = ? "
    "where rowid=?;",
    "SELECT rowid FROM project9 where start_at between ? and ? and stop_at between ? and ? ORDER BY ts Desc;",
};

const unit_sql job_sql = {
    "SELECT rowid FROM job9 where name = ?;",
    "SELECT rowid,* FROM job9 where rowid=?;",
    "insert into job9(name, info, qty, counter, pass, fail, used, start_at, stop_at) values (?, ?, ?,?, ?, ?,?, ?, ?);",
    "update job9 set name = ?,info = ?,qty = ?,counter = ?,pass = ?,fail = ?,used = ?,start_at = ?,stop_at = ? "
    "where rowid=?;",
    "SELECT rowid FROM job9 where start_at between ? and ? and stop_at between ? and ? ORDER BY ts Desc;",
};

namespace {

// A NULL column reads as JSON null without a "bad json" record.
Json::Value json_column(const db_stmt& st, int column) {
  if (st.is_null(column)) return Json::Value();
  return info_parse_json(st.column_text(column));
}

int64_t time_column(const db_stmt& st, int column) {
  if (st.is_null(column)) return 0;
  return info_time_parse(st.column_text(column));
}

void bind_columns(db_stmt& st, const unit_info_t& r) {
  // Texts are made before binding so a time that cannot be written binds nothing.
  const std::string info = json_compact(r.info);
  const std::string qty = json_compact(quantity_to_json(r.qty));
  const std::string counter = json_compact(r.counter);
  const std::string start_at = utc_time_text(r.start_at);
  const std::string stop_at = utc_time_text(r.stop_at);
  st.bind_text(1, r.name)
      .bind_text(2, info)
      .bind_text(3, qty)
      .bind_text(4, counter)
      .bind_int64(5, r.pass)
      .bind_int64(6, r.fail)
      .bind_int64(7, r.used)
      .bind_text(8, start_at)
      .bind_text(9, stop_at);
}

}  // namespace

std::optional<int64_t> unit_rowid_by_name(const unit_sql& sql, const std::string& name) {
  auto st = DB_STMT(db_s_checked(), sql.rowid_by_name);
  st.bind_text(1, name);
  std::optional<int64_t> out;
  if (st.step()) out = st.column_int64(0);
  st.finalize();
  return out;
}

std::optional<unit_info_t> unit_load(const unit_sql& sql, int64_t rowid) {
  auto st = DB_STMT(db_s_checked(), sql.load);
  st.bind_int64(1, rowid);
  std::optional<unit_info_t> out;
  if (st.step()) {
    unit_info_t r;
    r.rowid = rowid;
    r.name = st.column_text(1);
    r.info = json_column(st, 2);
    r.qty = quantity_from_stored(json_column(st, 3));
    r.counter = json_column(st, 4);
    r.pass = st.column_int64(5);
    r.fail = st.column_int64(6);
    r.used = st.column_int64(7);
    r.start_at = time_column(st, 8);
    r.stop_at = time_column(st, 9);
    r.ts = time_column(st, 10);
    out = std::move(r);
  }
  st.finalize();
  return out;
}

void unit_insert(const unit_sql& sql, const unit_info_t& r) {
  auto st = DB_STMT(db_s_checked(), sql.insert);
  bind_columns(st, r);
  st.step_done();
  st.finalize();
}

void unit_update(const unit_sql& sql, const unit_info_t& r) {
  auto st = DB_STMT(db_s_checked(), sql.update);
  bind_columns(st, r);
  st.bind_int64(10, r.rowid);
  st.step_done();
  st.finalize();
}

std::vector<int64_t> unit_rowids_between(const unit_sql& sql, const std::string& from, const std::string& to) {
  auto st = DB_STMT(db_s_checked(), sql.rowids_between);
  st.bind_text(1, from).bind_text(2, to).bind_text(3, from).bind_text(4, to);
  std::vector<int64_t> out;
  while (st.step()) out.push_back(st.column_int64(0));
  st.finalize();
  return out;
}

Json::Value unit_json_by_rowid(const unit_sql& sql, int64_t rowid) {
  auto r = unit_load(sql, rowid);
  if (!r) return Json::Value();
  return info_to_json(*r);
}

Json::Value units_get(const unit_sql& sql, const std::string& from, const std::string& to) {
  Json::Value out(Json::arrayValue);
  for (int64_t rowid : unit_rowids_between(sql, from, to)) {
    if (rowid < 0 || rowid > INT32_MAX) continue;  // rowids are SQLite's own, never this large
    out[static_cast<Json::ArrayIndex>(rowid)] = unit_json_by_rowid(sql, rowid);
  }
  return out;
}
