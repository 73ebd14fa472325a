#pragma once
// Production counted per period (hour, shift, day, week, month, year), one row per period
// in the table of the kind. The six current counters live for the whole process.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <json/value.h>

#include "core/ptime_fwd.h"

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
  // Key of the period of this kind that holds t (UTC).
  virtual std::string clear_at(const boost::posix_time::ptime& t) const = 0;

  std::optional<int64_t> find_row() const;
  void load_row();
  void insert_row() const;
  int update_row() const;
  // Points the object at the period holding t; a missing row is inserted when create is set.
  void open_at(const boost::posix_time::ptime& t, bool create);

  void pass_incr() { ++pass; }
  void fail_incr() { ++fail; }
  void used_incr() { ++used; }
  void device_socket_code(const std::string& device, const std::string& socket, int32_t code);

  Json::Value to_json() const;

 protected:
  bnw_counter() = default;
  ~bnw_counter() = default;
};

#define BNW_COUNTER_KIND(kind)                                                    \
  class bnw_counter_##kind final : public bnw_counter {                           \
   public:                                                                        \
    const char* find_sql() const override;                                        \
    const char* load_sql() const override;                                        \
    const char* insert_sql() const override;                                      \
    const char* update_sql() const override;                                      \
    std::string clear_at(const boost::posix_time::ptime& t) const override;       \
  }

BNW_COUNTER_KIND(hourly);
BNW_COUNTER_KIND(shiftly);
BNW_COUNTER_KIND(daily);
BNW_COUNTER_KIND(weekly);
BNW_COUNTER_KIND(monthly);
BNW_COUNTER_KIND(yearly);

#undef BNW_COUNTER_KIND

// The current counters, made empty at program start. Change them only through the
// bnw_counters_ operations below, which serialise the engine, its timer and the devices.
extern bnw_counter_hourly period_counter_hourly;
extern bnw_counter_shiftly period_counter_shiftly;
extern bnw_counter_daily period_counter_daily;
extern bnw_counter_weekly period_counter_weekly;
extern bnw_counter_monthly period_counter_monthly;
extern bnw_counter_yearly period_counter_yearly;

// Run enter: opens the six on the periods holding now, creating missing rows; the counts they
// hold are written first (a result or a second that came after the last save), by the one writer.
void bnw_counters_open();
void bnw_counters_pass_incr();
void bnw_counters_fail_incr();
void bnw_counters_used_incr();
void bnw_counters_device_socket_code(const std::string& device, const std::string& socket, int32_t code);
// Books one socket's result code of a device's results that arrived at `at`. held_by_run says
// whether a run still holds the records the result belongs to: then the current counters count
// it in memory and that run's end writes it (it saves the counters after it has let go of its
// session). Otherwise the rows of the periods holding `at` take it at once.
using bnw_counters_count =
    std::function<void(const std::string& device, const std::string& socket, int32_t code, bool held_by_run)>;
// A device's result codes that arrived at `at`, booked all or none: `book` runs under the
// counters' lock and the locks of the six periods holding `at`, and counts each code through the
// function it is handed. When it raises, the current counters are put back as they were (the
// rows it wrote are the caller's to roll back). Returns what `book` returns. The caller holds
// production_rows_lock(); `book` may take the session's lock and the connection, not the
// other way round.
bool bnw_counters_book_socket_codes(const boost::posix_time::ptime& at,
                                    const std::function<bool(const bnw_counters_count&)>& book);
// The six as they are at one moment, for a batch that writes them beside other rows of the
// same moment.
struct bnw_counters_copy {
  bnw_counter_yearly yearly;
  bnw_counter_monthly monthly;
  bnw_counter_weekly weekly;
  bnw_counter_daily daily;
  bnw_counter_shiftly shiftly;
  bnw_counter_hourly hourly;
  // How many counts the six had taken when copied.
  uint64_t counts = 0;
};
bnw_counters_copy bnw_counters_snapshot();
// Rewrites the six rows of a copy.
void bnw_counters_write(const bnw_counters_copy& c);
// The rows written from the copy are committed: the counts it holds need no writing at the next
// opening.
void bnw_counters_stored(const bnw_counters_copy& c);

void bnw_counter_save(const bnw_counter& c);
Json::Value counter_parse_json(const std::string& text);

Json::Value counter_hourly_json_at(const boost::posix_time::ptime& t);
Json::Value counter_shiftly_json_at(const boost::posix_time::ptime& t);
Json::Value counter_daily_json_at(const boost::posix_time::ptime& t);
Json::Value counter_weekly_json_at(const boost::posix_time::ptime& t);
Json::Value counter_monthly_json_at(const boost::posix_time::ptime& t);
Json::Value counter_yearly_json_at(const boost::posix_time::ptime& t);
// {"year", "month", "week", "day", "shift", "hourly"} at t.
Json::Value counters_json_at(const boost::posix_time::ptime& t);

// The periods holding start + k * step for start + k * step < stop, texts "YYYY-MM-DD HH:MM:SS"
// in UTC; a text that is not such a time raises BE_GENERIC. Each period without a row gets an
// empty one, as the single-time openers do.
Json::Value counter_hourly_list(const std::string& start, const std::string& stop);
Json::Value counter_shiftly_list(const std::string& start, const std::string& stop);
Json::Value counter_daily_list(const std::string& start, const std::string& stop);
Json::Value counter_weekly_list(const std::string& start, const std::string& stop);
Json::Value counter_monthly_list(const std::string& start, const std::string& stop);
Json::Value counter_yearly_list(const std::string& start, const std::string& stop);

// The same lists over times already read; the caller has read and checked them.
Json::Value counter_hourly_list(const boost::posix_time::ptime& start, const boost::posix_time::ptime& stop);
Json::Value counter_shiftly_list(const boost::posix_time::ptime& start, const boost::posix_time::ptime& stop);
Json::Value counter_daily_list(const boost::posix_time::ptime& start, const boost::posix_time::ptime& stop);
Json::Value counter_weekly_list(const boost::posix_time::ptime& start, const boost::posix_time::ptime& stop);
Json::Value counter_monthly_list(const boost::posix_time::ptime& start, const boost::posix_time::ptime& stop);
Json::Value counter_yearly_list(const boost::posix_time::ptime& start, const boost::posix_time::ptime& stop);

// Each list's step in seconds, as the list walks it (a shift: 24 hours over the shifts a day
// as configured now).
int64_t counter_hourly_step();
int64_t counter_shiftly_step();
int64_t counter_daily_step();
int64_t counter_weekly_step();
int64_t counter_monthly_step();
int64_t counter_yearly_step();

// The number of elements a list from start to stop has: the k >= 0 with start + k * step < stop.
int64_t counter_list_length(const boost::posix_time::ptime& start, const boost::posix_time::ptime& stop,
                            int64_t step_seconds);
