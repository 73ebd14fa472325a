/*
 * Turns times into UTC text, and SQLite errors and statements into the text or JSON used to report
 * them.
 */
#include "core/bnw_texts.h"

#include <ctime>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "core/db_lock.h"
#include "core/debug.h"

// gmtime_r fills the local tm, so threads share no result buffer. Second 86400 gives "1970-01-02
// 00:00:00"; a year that does not fit tm throws.
std::string utc_time_text(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) throw std::runtime_error("could not convert calendar time to UTC time");
  char buffer[80] = {0};
  std::size_t n = std::strftime(buffer, sizeof buffer, "%F %T", &tm);
  if (n == 0) {
    BOT_LOG(error) << "strftime size == 0";
    return std::string();
  }
  return std::string(buffer, n);
}

int64_t ptime_to_time_t(const boost::posix_time::ptime& t) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // The division truncates toward zero: 1.9 s becomes 1, and -0.5 s becomes 0, not -1.
  return (t - epoch).total_microseconds() / 1000000;
}

std::string ptime_text(const boost::posix_time::ptime& t) { return utc_time_text(ptime_to_time_t(t)); }

Json::Value sqlite_error_json(sqlite3* db) {
  // Under the connection's lock: a caller that holds it reads its own call's error, and no
  // other thread's call can change the error between the three reads.
  db_lock lock(db);
  Json::Value out(Json::objectValue);
  // SQLite owns this text and a later call may overwrite it, so it is copied into the payload
  // while the lock is held.
  const char* msg = sqlite3_errmsg(db);
  out["info"] = fmt::format("{} [{}]/[{}]", msg ? msg : "", sqlite3_errcode(db), sqlite3_extended_errcode(db));
  return out;
}

std::string sqlite_statement_text(sqlite3_stmt* stmt) {
  std::string sql, expanded;
  if (stmt) {
    if (const char* s = sqlite3_sql(stmt)) sql = s;
    // The expanded text is allocated by SQLite and must go back through sqlite3_free; a null
    // result leaves the text empty.
    if (char* e = sqlite3_expanded_sql(stmt)) {
      expanded = e;
      sqlite3_free(e);
    }
  }
  return "sql: " + log_quote_text(sql) + "\nsql_expanded: " + log_quote_text(expanded) + "\n";
}

// Only builds the botex, stamped with the current time; unlike BOTEX_THROW it neither logs nor
// throws.
botex bnw_wrap_std_exception(const std::string& text, const std::string& file, int line) {
  return botex(BE_GENERIC, botex_info_json(text), file, line);
}
