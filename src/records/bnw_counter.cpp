#include "records/bnw_counter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/db_s.h"
#include "records/production_state.h"
#include "core/db_stmt.h"
#include "records/quantity.h"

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

namespace {

namespace pt = boost::posix_time;
namespace greg = boost::gregorian;

std::string key_text(const pt::ptime& start) { return utc_time_text(ptime_to_time_t(start)); }

// Shifts per production day; anything outside 1 to 24 would divide by zero or make shifts
// shorter than an hour, so it counts as one shift.
int64_t shifts_per_day() {
  const int64_t n = conf_shift_daily_no();
  if (n >= 1 && n <= 24) return n;
  BOT_LOG(warning) << "shift_daily_no " << n << " is outside 1 to 24; using 1";
  return 1;
}

int64_t shift_hours() { return 24 / shifts_per_day(); }

// A step that should have found a row did not: the same report as any other statement failure.
[[noreturn]] void no_row(const db_stmt& st) {
  BOT_LOG(error) << log_quote_lines(sqlite_statement_text(st.get()));
  BOTEX_THROW(BE_SQLITE, sqlite_error_json(db_s_handle()));
}

pt::ptime parse_time(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) == 6 &&
      static_cast<size_t>(consumed) == text.size() && h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60) {
    try {
      return pt::ptime(greg::date(y, mo, d), pt::time_duration(h, mi, s));
    } catch (const std::exception&) {
      // not a calendar date: reported below
    }
  }
  BOTEX_THROW(BE_GENERIC, botex_info_json("bad time text: " + text));
}

template <class Kind>
Json::Value json_at(const pt::ptime& t) {
  Kind k;
  k.open_at(t, true);
  return k.to_json();
}

template <class Kind>
Json::Value list_of(const pt::ptime& start, const pt::ptime& stop, int64_t step_seconds) {
  Json::Value out(Json::arrayValue);
  const pt::time_duration step = pt::seconds(step_seconds);
  for (pt::ptime t = start; t < stop; t += step) {
    Kind k;
    k.open_at(t, true);
    out.append(k.to_json());
  }
  return out;
}

// Opening a missing period is find, insert, find; two openers of one period (a query, the
// run's enter, a script) would both find nothing and the second insert would fail on the
// unique key. One lock per period key serialises them; keys are spread over a fixed set of
// locks, so two periods may share one, which only makes one wait for the other.
std::mutex& period_lock(const char* table_sql, const std::string& clear) {
  static std::array<std::mutex, 64> locks;
  const size_t h = std::hash<std::string>{}(clear) * 31 + std::hash<const void*>{}(table_sql);
  return locks[h % locks.size()];
}

// Engine thread, engine timer and device workers all count into the six; a save holds the
// lock too, so the breakdown does not change while it becomes text.
std::mutex g_counters_mutex;
// Counts taken by the six, and how many of them a committed write holds; under
// g_counters_mutex. While they differ, the six hold counts that their rows lack.
uint64_t g_counts_made = 0;
uint64_t g_counts_stored = 0;

template <class Fn>
void each_current(Fn&& fn) {
  fn(period_counter_yearly);
  fn(period_counter_monthly);
  fn(period_counter_weekly);
  fn(period_counter_daily);
  fn(period_counter_shiftly);
  fn(period_counter_hourly);
}

}  // namespace

std::string bnw_counter_hourly::clear_at(const pt::ptime& t) const {
  return key_text(pt::ptime(t.date(), pt::hours(t.time_of_day().hours())));
}

std::string bnw_counter_shiftly::clear_at(const pt::ptime& t) const {
  const int64_t length = shift_hours();
  // Shifts divide the day, so a cut moved by whole days gives the same shifts: only the cut
  // within the day counts, and the last day start at or before t is at most a day back.
  const int64_t cut = (conf_shift_daily_cut() % 24 + 24) % 24;
  pt::ptime start = pt::ptime(t.date()) + pt::hours(cut);
  if (t < start) start -= pt::hours(24);
  int64_t h = (t - start).total_seconds() / 3600;
  h -= h % length;
  return key_text(start + pt::hours(h));
}

std::string bnw_counter_daily::clear_at(const pt::ptime& t) const {
  // Whole days of the cut only rename the days, and enough of them leave the calendar: only
  // the cut within the day counts, its sign kept, so a cut of -2 still names the day that
  // begins at 22:00 by the date that follows.
  const pt::ptime u = t - pt::hours(conf_shift_daily_cut() % 24);
  return key_text(pt::ptime(u.date()));
}

std::string bnw_counter_weekly::clear_at(const pt::ptime& t) const {
  const greg::date d = t.date();
  return key_text(pt::ptime(d - greg::days(d.day_of_week().as_number())));
}

std::string bnw_counter_monthly::clear_at(const pt::ptime& t) const {
  const greg::date d = t.date();
  return key_text(pt::ptime(greg::date(d.year(), d.month(), 1)));
}

std::string bnw_counter_yearly::clear_at(const pt::ptime& t) const {
  return key_text(pt::ptime(greg::date(t.date().year(), 1, 1)));
}

std::optional<int64_t> bnw_counter::find_row() const {
  auto st = DB_STMT(db_s_checked(), find_sql());
  st.bind_text(1, clear);
  std::optional<int64_t> out;
  if (st.step()) out = st.column_int64(0);
  st.finalize();
  return out;
}

void bnw_counter::load_row() {
  auto st = DB_STMT(db_s_checked(), load_sql());
  st.bind_int64(1, rowid);
  if (!st.step()) no_row(st);
  rowid = static_cast<int32_t>(st.column_int64(0));
  if (!st.is_null(1)) clear = st.column_text(1);
  if (!st.is_null(2)) counter = counter_parse_json(st.column_text(2));
  pass = st.column_int64(3);
  fail = st.column_int64(4);
  used = st.column_int64(5);
  st.finalize();
}

void bnw_counter::insert_row() const {
  auto st = DB_STMT(db_s_checked(), insert_sql());
  st.bind_text(1, clear).bind_text(2, json_compact(counter)).bind_int64(3, pass).bind_int64(4, fail).bind_int64(5, used);
  st.step_done();
  st.finalize();
}

int bnw_counter::update_row() const {
  auto st = DB_STMT(db_s_checked(), update_sql());
  st.bind_text(1, clear)
      .bind_text(2, json_compact(counter))
      .bind_int64(3, pass)
      .bind_int64(4, fail)
      .bind_int64(5, used)
      .bind_int64(6, rowid);
  st.step_done();
  st.finalize();
  return 0;
}

namespace {

// Points c at the period of key `clear`; a missing row is inserted when create is set, and then
// the caller holds that period's lock.
void open_holding_lock(bnw_counter& c, std::string clear, bool create) {
  c.pass = c.fail = c.used = 0;
  c.counter = Json::Value();
  c.rowid = -1;
  c.clear = std::move(clear);
  if (auto row = c.find_row()) {
    c.rowid = static_cast<int32_t>(*row);
    c.load_row();
  } else if (create) {
    c.insert_row();
    c.rowid = static_cast<int32_t>(c.find_row().value_or(-1));
  }
}

}  // namespace

void bnw_counter::open_at(const pt::ptime& t, bool create) {
  std::string key = clear_at(t);
  std::unique_lock<std::mutex> lock(period_lock(find_sql(), key), std::defer_lock);
  if (create) lock.lock();
  open_holding_lock(*this, std::move(key), create);
}

void bnw_counter::device_socket_code(const std::string& device, const std::string& socket, int32_t code) {
  info_counter_add_code(counter, device, socket, code);
}

Json::Value bnw_counter::to_json() const {
  Json::Value out(Json::objectValue);
  out["rowid"] = Json::Int(rowid);
  out["pass"] = Json::Int64(pass);
  out["fail"] = Json::Int64(fail);
  out["used"] = Json::Int64(used);
  out["counter"] = counter;
  out["clear"] = clear;
  return out;
}

void bnw_counter_save(const bnw_counter& c) { c.update_row(); }

Json::Value counter_parse_json(const std::string& text) { return info_counter_parse_json(text); }

void bnw_counters_open() {
  // One moment for all six, so a run started on a period boundary opens matching periods.
  const pt::ptime now = pt::microsec_clock::universal_time();
  const auto writer = production_rows_lock();
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  // Opening reloads the rows: counts made since the last save (a result or a second that came
  // after the previous run's end) are written first, or they would be lost. The six in memory
  // are never older than their rows: every write of those rows goes through the one writer.
  if (g_counts_made != g_counts_stored) each_current([](const bnw_counter& c) { bnw_counter_save(c); });
  g_counts_stored = g_counts_made;
  each_current([&now](bnw_counter& c) { c.open_at(now, true); });
}

void bnw_counters_pass_incr() {
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  each_current([](bnw_counter& c) { c.pass_incr(); });
  ++g_counts_made;
}

void bnw_counters_fail_incr() {
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  each_current([](bnw_counter& c) { c.fail_incr(); });
  ++g_counts_made;
}

void bnw_counters_used_incr() {
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  each_current([](bnw_counter& c) { c.used_incr(); });
  ++g_counts_made;
}

namespace {

// Adds a result code to every current counter. A failure in one kind must not leave the kinds
// after it uncounted: it is reported after all six. The caller holds g_counters_mutex.
void current_socket_code(const std::string& device, const std::string& socket, int32_t code) {
  std::exception_ptr failed;
  each_current([&](bnw_counter& c) {
    try {
      c.device_socket_code(device, socket, code);
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  });
  ++g_counts_made;
  if (failed) std::rethrow_exception(failed);
}

// Adds a result code to the rows of the six periods that hold t, each written at once. Where the
// current counter is that very period it takes the code, so that a later save of the current
// counters writes it again instead of an older count. The caller holds g_counters_mutex and the
// locks of those periods.
void periods_socket_code(const std::string& device, const std::string& socket, int32_t code, const pt::ptime& t) {
  each_current([&](auto& current) {
    std::string key = current.clear_at(t);
    if (current.rowid >= 0 && current.clear == key) {
      current.device_socket_code(device, socket, code);
      current.update_row();
    } else {
      std::decay_t<decltype(current)> period;
      open_holding_lock(period, std::move(key), true);
      period.device_socket_code(device, socket, code);
      period.update_row();
    }
  });
}

}  // namespace

void bnw_counters_device_socket_code(const std::string& device, const std::string& socket, int32_t code) {
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  current_socket_code(device, socket, code);
}

bool bnw_counters_book_socket_codes(const pt::ptime& at, const std::function<bool(const bnw_counters_count&)>& book) {
  // Held to the end, so a run's end cannot write the counters between a result's "held by the
  // run" and its count, and a failure puts back exactly what this booking changed.
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  // The periods' locks before the connection, as an opening takes them. Two periods may share
  // one lock; it is taken once.
  std::vector<std::mutex*> locks;
  each_current([&](const bnw_counter& c) { locks.push_back(&period_lock(c.find_sql(), c.clear_at(at))); });
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  std::vector<std::unique_lock<std::mutex>> periods;
  periods.reserve(locks.size());
  for (std::mutex* m : locks) periods.emplace_back(*m);

  std::vector<Json::Value> before;
  each_current([&](const bnw_counter& c) { before.push_back(c.counter); });
  const uint64_t made = g_counts_made;
  try {
    return book([&](const std::string& device, const std::string& socket, int32_t code, bool held_by_run) {
      if (held_by_run)
        current_socket_code(device, socket, code);
      else
        periods_socket_code(device, socket, code, at);
    });
  } catch (...) {
    size_t i = 0;
    each_current([&](bnw_counter& c) { c.counter = std::move(before[i++]); });
    g_counts_made = made;
    throw;
  }
}

bnw_counters_copy bnw_counters_snapshot() {
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  return {period_counter_yearly, period_counter_monthly, period_counter_weekly,
          period_counter_daily,  period_counter_shiftly, period_counter_hourly, g_counts_made};
}

void bnw_counters_stored(const bnw_counters_copy& c) {
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  // A copy committed after a later one holds no news.
  g_counts_stored = std::max(g_counts_stored, c.counts);
}

void bnw_counters_write(const bnw_counters_copy& c) {
  for (const bnw_counter* k : std::initializer_list<const bnw_counter*>{&c.yearly, &c.monthly, &c.weekly, &c.daily,
                                                                        &c.shiftly, &c.hourly})
    bnw_counter_save(*k);
}

Json::Value counter_hourly_json_at(const pt::ptime& t) { return json_at<bnw_counter_hourly>(t); }
Json::Value counter_shiftly_json_at(const pt::ptime& t) { return json_at<bnw_counter_shiftly>(t); }
Json::Value counter_daily_json_at(const pt::ptime& t) { return json_at<bnw_counter_daily>(t); }
Json::Value counter_weekly_json_at(const pt::ptime& t) { return json_at<bnw_counter_weekly>(t); }
Json::Value counter_monthly_json_at(const pt::ptime& t) { return json_at<bnw_counter_monthly>(t); }
Json::Value counter_yearly_json_at(const pt::ptime& t) { return json_at<bnw_counter_yearly>(t); }

Json::Value counters_json_at(const pt::ptime& t) {
  Json::Value out(Json::objectValue);
  out["year"] = counter_yearly_json_at(t);
  out["month"] = counter_monthly_json_at(t);
  out["week"] = counter_weekly_json_at(t);
  out["day"] = counter_daily_json_at(t);
  out["shift"] = counter_shiftly_json_at(t);
  out["hourly"] = counter_hourly_json_at(t);
  return out;
}

int64_t counter_hourly_step() { return 3600; }
int64_t counter_shiftly_step() { return shift_hours() * 3600; }
int64_t counter_daily_step() { return 86400; }
int64_t counter_weekly_step() { return 7 * 86400; }
int64_t counter_monthly_step() { return 30 * 86400; }
int64_t counter_yearly_step() { return 365 * 86400; }

int64_t counter_list_length(const pt::ptime& start, const pt::ptime& stop, int64_t step_seconds) {
  if (!(start < stop) || step_seconds <= 0) return 0;
  const int64_t span = (stop - start).total_microseconds();
  const int64_t step = step_seconds * 1000000;
  return (span + step - 1) / step;
}

#define BNW_COUNTER_LISTS(kind)                                                          \
  Json::Value counter_##kind##_list(const pt::ptime& start, const pt::ptime& stop) {     \
    return list_of<bnw_counter_##kind>(start, stop, counter_##kind##_step());           \
  }                                                                                      \
  Json::Value counter_##kind##_list(const std::string& start, const std::string& stop) { \
    const pt::ptime end = parse_time(stop);                                              \
    return counter_##kind##_list(parse_time(start), end);                                \
  }

BNW_COUNTER_LISTS(hourly)
BNW_COUNTER_LISTS(shiftly)
BNW_COUNTER_LISTS(daily)
BNW_COUNTER_LISTS(weekly)
BNW_COUNTER_LISTS(monthly)
BNW_COUNTER_LISTS(yearly)

#undef BNW_COUNTER_LISTS
