#pragma once
// Production counted per period (hour, shift, day, week, month, year), one row per period
// in the table of the kind. The six current counters live for the whole process.
#include <cstdint>
#include <string>

#include <json/value.h>

class bnw_counter {
 public:
  std::string clear;       // key of the period: its start as UTC text; empty before the first opening
  int32_t rowid = -1;      // row of the period; -1 while there is none
  Json::Value counter;     // result codes per device and socket; null when empty
  int64_t pass = 0;
  int64_t fail = 0;
  int64_t used = 0;        // seconds of automatic run

  virtual const char* find_sql() const = 0;
  virtual const char* load_sql() const = 0;
  virtual const char* insert_sql() const = 0;
  virtual const char* update_sql() const = 0;

 protected:
  bnw_counter() = default;
  ~bnw_counter() = default;
};

#define BNW_COUNTER_KIND(kind)                        \
  class bnw_counter_##kind final : public bnw_counter { \
   public:                                            \
    const char* find_sql() const override;            \
    const char* load_sql() const override;            \
    const char* insert_sql() const override;          \
    const char* update_sql() const override;          \
  }

BNW_COUNTER_KIND(hourly);
BNW_COUNTER_KIND(shiftly);
BNW_COUNTER_KIND(daily);
BNW_COUNTER_KIND(weekly);
BNW_COUNTER_KIND(monthly);
BNW_COUNTER_KIND(yearly);

#undef BNW_COUNTER_KIND

// The current counters, made empty at program start.
extern bnw_counter_hourly period_counter_hourly;
extern bnw_counter_shiftly period_counter_shiftly;
extern bnw_counter_daily period_counter_daily;
extern bnw_counter_weekly period_counter_weekly;
extern bnw_counter_monthly period_counter_monthly;
extern bnw_counter_yearly period_counter_yearly;
