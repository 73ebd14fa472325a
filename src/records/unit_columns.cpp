/*
 * Moves the shared production-unit columns between a database row and unit_info_t. Reading decodes
 * the JSON and time texts, binding encodes them again, and both use the same position for a field:
 * column 3 of the select and parameter 3 both carry qty.
 */
#include "records/unit_columns.h"

#include <string>

#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "core/db_stmt.h"

Json::Value unit_json_column(const db_stmt& st, int column) {
  if (st.is_null(column)) return Json::Value();
  return info_parse_json(st.column_text(column));
}

int64_t unit_time_column(const db_stmt& st, int column) {
  if (st.is_null(column)) return 0;
  return info_time_parse(st.column_text(column));
}

void unit_read_columns(const db_stmt& st, unit_info_t& r) {
  r.name = st.column_text(1);
  r.info = unit_json_column(st, 2);
  r.qty = quantity_from_stored(unit_json_column(st, 3));
  // Not read through unit_json_column, since the counter's shape is checked too: valid JSON that
  // is no code breakdown becomes null.
  r.counter = st.is_null(4) ? Json::Value() : info_counter_parse_json(st.column_text(4));
  r.pass = st.column_int64(5);
  r.fail = st.column_int64(6);
  r.used = st.column_int64(7);
  r.start_at = unit_time_column(st, 8);
  r.stop_at = unit_time_column(st, 9);
  r.ts = unit_time_column(st, 10);
}

// r.ts is not bound, and parameters from 10 on are the caller's: session_insert puts jid there,
// session_update the rowid.
void unit_bind_columns(db_stmt& st, const unit_info_t& r) {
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
