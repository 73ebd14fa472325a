/*
 * Stores and loads production units in SQLite through whichever statement set the caller passes,
 * so one body of code serves both tables. Parameters and result columns are matched by position,
 * which ties the SQL texts to unit_bind_columns and unit_read_columns. The JSON getters sit on top
 * of the loaders: a date range first yields row ids, and each id is then loaded by a query of its
 * own.
 */
#include "records/unit_store.h"

#include <cstdint>

#include "records/db_s.h"
#include "core/db_stmt.h"
#include "records/unit_columns.h"

// Insert and update must list the same nine columns in the same order, because unit_bind_columns
// binds both.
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

std::optional<int64_t> unit_rowid_by_name(const unit_sql& sql, const std::string& name) {
  auto st = DB_STMT(db_s_checked(), sql.rowid_by_name);
  st.bind_text(1, name);
  std::optional<int64_t> out;
  if (st.step()) out = st.column_int64(0);
  st.finalize();
  return out;
}

// The query selects rowid ahead of *, so the table's own columns start at result index 1. No
// matching row gives nullopt.
std::optional<unit_info_t> unit_load(const unit_sql& sql, int64_t rowid) {
  auto st = DB_STMT(db_s_checked(), sql.load);
  st.bind_int64(1, rowid);
  std::optional<unit_info_t> out;
  if (st.step()) {
    unit_info_t r;
    r.rowid = rowid;
    unit_read_columns(st, r);
    out = std::move(r);
  }
  st.finalize();
  return out;
}

void unit_insert(const unit_sql& sql, const unit_info_t& r) {
  auto st = DB_STMT(db_s_checked(), sql.insert);
  unit_bind_columns(st, r);
  st.step_done();
  st.finalize();
}

void unit_update(const unit_sql& sql, const unit_info_t& r) {
  auto st = DB_STMT(db_s_checked(), sql.update);
  unit_bind_columns(st, r);
  // The nine columns take parameters 1 to 9, so the row id in the where clause is the tenth.
  st.bind_int64(10, r.rowid);
  st.step_done();
  st.finalize();
}

std::vector<int64_t> unit_rowids_between(const unit_sql& sql, const std::string& from, const std::string& to) {
  auto st = DB_STMT(db_s_checked(), sql.rowids_between);
  // Both times must lie within the inclusive range: a unit started inside it but stopped after
  // `to` is left out.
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
    // Assigning past the end grows the array: row id 5 alone gives size 6. The query's
    // newest-first order is lost here.
    out[static_cast<Json::ArrayIndex>(rowid)] = unit_json_by_rowid(sql, rowid);
  }
  return out;
}
