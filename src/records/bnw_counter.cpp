#include "records/bnw_counter.h"

bnw_counter_hourly period_counter_hourly;
bnw_counter_shiftly period_counter_shiftly;
bnw_counter_daily period_counter_daily;
bnw_counter_weekly period_counter_weekly;
bnw_counter_monthly period_counter_monthly;
bnw_counter_yearly period_counter_yearly;

#define BNW_COUNTER_SQL(kind)                                                                              \
  const char* bnw_counter_##kind::find_sql() const { return "SELECT rowid FROM counter_" #kind " where clear = ?;"; } \
  const char* bnw_counter_##kind::load_sql() const { return "SELECT rowid,* FROM counter_" #kind " where rowid=?;"; } \
  const char* bnw_counter_##kind::insert_sql() const {                                                     \
    return "insert into counter_" #kind "(clear, counter, pass, fail, used) values (?, ?, ?,?, ?);";       \
  }                                                                                                        \
  const char* bnw_counter_##kind::update_sql() const {                                                     \
    return "update counter_" #kind " set clear = ?,counter = ?,pass = ?,fail = ?,used = ? where rowid=?;"; \
  }

BNW_COUNTER_SQL(hourly)
BNW_COUNTER_SQL(shiftly)
BNW_COUNTER_SQL(daily)
BNW_COUNTER_SQL(weekly)
BNW_COUNTER_SQL(monthly)
BNW_COUNTER_SQL(yearly)
