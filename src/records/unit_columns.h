#pragma once
// The columns every production-unit row shares (projects, jobs, sessions), in the order of
// the stored tables: name, info, qty, counter, pass, fail, used, start_at, stop_at, ts.
#include <cstdint>

#include <json/value.h>

#include "records/quantity.h"

class db_stmt;

// A NULL column reads as JSON null without a "bad json" record.
Json::Value unit_json_column(const db_stmt& st, int column);
// A NULL column reads as 0.
int64_t unit_time_column(const db_stmt& st, int column);

// Columns 1 to 10 of a "SELECT rowid,* ..." row; rowid and later columns stay as they are.
void unit_read_columns(const db_stmt& st, unit_info_t& r);
// Parameters 1 to 9 of the insert and the update (name to stop_at).
void unit_bind_columns(db_stmt& st, const unit_info_t& r);
