/*
 * Journals errors as rows of the exception table and keeps a copy of the newest one in memory.
 * Recording inserts a row and then reads the newest row back, so the copy carries the rowid that
 * the database gave it. Closing uses that rowid to write the closing time, first to the row and
 * then to the copy. The mutex guards only the copy and is not held while a statement runs. Range
 * queries read the table directly and leave the copy alone.
 */
#include "records/botex_log.h"

#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/debug.h"
#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/db_s.h"
#include "core/db_stmt.h"
#include "records/quantity.h"

namespace {

// Written on the initialisation task and the engine thread, copied by query threads:
// the mutex keeps every copy whole.
std::mutex g_last_mutex;
// Empty until a load finds a row; closing sets its de but keeps the entry.
boost::optional<botex_log_entry_t> botex_log_last_entry;

int64_t now_seconds() { return ptime_to_time_t(boost::posix_time::second_clock::universal_time()); }

}  // namespace

Json::Value botex_log_parse_info(const std::string& text) { return json_parse_or_null(text); }

void botex_log_entry_t::insert() const {
  // Texts first: a time that cannot be written leaves before anything is prepared.
  const std::string info_text = json_compact(info);
  const std::string db_text = utc_time_text(db);
  const boost::optional<std::string> de_text = de ? boost::optional<std::string>(utc_time_text(*de)) : boost::none;

  auto st = DB_STMT(db_s_checked(), "insert into exception (code, info, db, de, file, line) values (?, ?, ?, ?, ?, ?);");
  st.bind_int(1, code).bind_text(2, info_text).bind_text(3, db_text);
  // With no closing time, parameter 4 stays unbound, which SQLite stores as NULL; loading turns
  // that back into an absent de.
  if (de_text) st.bind_text(4, *de_text);
  st.bind_text(5, file).bind_int(6, line);
  st.step();
  st.finalize();
}

void botex_log_load_newest() {
  // On an empty table max(rowid) is NULL and matches no row, so step() finds nothing and the
  // previous copy stays.
  auto st = DB_STMT(db_s_checked(),
                    "SELECT rowid, code, info, db, de, file, line FROM exception where rowid = (select max(rowid) "
                    "from exception);");
  boost::optional<botex_log_entry_t> loaded;
  if (st.step()) {
    botex_log_entry_t e;
    e.rowid = st.column_int64(0);
    e.code = static_cast<BOT_ERROR>(static_cast<int32_t>(st.column_int64(1)));
    e.info = botex_log_parse_info(st.column_text(2));
    e.db = st.is_null(3) ? 0 : info_time_parse(st.column_text(3));
    if (!st.is_null(4)) e.de = info_time_parse(st.column_text(4));
    e.file = st.column_text(5);
    e.line = static_cast<int32_t>(st.column_int64(6));
    loaded = std::move(e);
  }
  st.finalize();
  if (loaded) {
    std::lock_guard<std::mutex> lock(g_last_mutex);
    botex_log_last_entry = std::move(loaded);
  }
}

void botex_log_set_de() {
  const int64_t now = now_seconds();
  int64_t rowid;
  {
    std::lock_guard<std::mutex> lock(g_last_mutex);
    // value() throws when there is no entry, so one must have been loaded before; botex_log_close
    // checks this first.
    rowid = botex_log_last_entry.value().rowid;
  }
  const std::string de_text = utc_time_text(now);
  auto st = DB_STMT(db_s_checked(), "update exception set de = ? where rowid = ?;");
  st.bind_text(1, de_text).bind_int64(2, rowid);
  st.step_done();
  st.finalize();
  std::lock_guard<std::mutex> lock(g_last_mutex);
  // Reached only if the update did not throw, so a failed write leaves the copy open like its row.
  // The lock was released in between, hence the second test.
  if (botex_log_last_entry) botex_log_last_entry->de = now;
}

void BNW_EXCEPTION_LAST() {
  scope_tracer tracer("BNW_EXCEPTION_LAST");
  botex_log_load_newest();
}

void botex_log_record(const botex& e) {
  botex_log_entry_t entry;
  entry.code = botex_code(e);
  entry.info = botex_payload(e);
  entry.db = botex_time(e);
  entry.file = botex_file(e);
  entry.line = botex_line(e);
  entry.insert();
  botex_log_load_newest();
}

void botex_log_close() {
  bool has_last;
  {
    std::lock_guard<std::mutex> lock(g_last_mutex);
    has_last = botex_log_last_entry.has_value();
  }
  if (!has_last) {
    BOT_LOG(warning) << "no last error.";
    return;
  }
  botex_log_set_de();
}

Json::Value botex_log_between(const std::string& from, const std::string& to) {
  Json::Value rows(Json::arrayValue);
  // Columns are read by position: the star must yield code, info, db, de, file, line, ts as 0 to
  // 6, which puts the appended rowid at 7. A column added to the table would shift it.
  auto st = DB_STMT(db_s_checked(), "SELECT *, rowid FROM exception where ts between ? and ? ORDER BY ts Desc;");
  st.bind_text(1, from).bind_text(2, to);
  auto time_members = [&st](Json::Value& row, int column, const char* name, const char* name_s) {
    if (st.is_null(column)) {
      row[name] = Json::Value();
      row[name_s] = Json::Value();
      return;
    }
    const int64_t t = info_time_parse(st.column_text(column));
    row[name] = Json::Int64(t);
    row[name_s] = utc_time_text(t);
  };
  while (st.step()) {
    Json::Value row(Json::objectValue);
    row["code"] = static_cast<int32_t>(st.column_int64(0));
    const std::string info_text = st.column_text(1);
    // The raw text goes in first, so a row whose info fails to parse is still listed, with info as
    // a plain string.
    row["info"] = info_text;
    try {
      row["info"] = botex_log_parse_info(info_text);
    } catch (...) {
      BOT_LOG(warning) << "failed to convert info to json";
    }
    time_members(row, 2, "db", "db_s");
    time_members(row, 3, "de", "de_s");
    row["file"] = st.column_text(4);
    row["line"] = static_cast<int32_t>(st.column_int64(5));
    row["ts"] = st.column_text(6);
    row["rowid"] = static_cast<int32_t>(st.column_int64(7));
    rows.append(std::move(row));
  }
  st.finalize();
  return rows;
}

boost::optional<botex_log_entry_t> botex_log_last() {
  std::lock_guard<std::mutex> lock(g_last_mutex);
  return botex_log_last_entry;
}
