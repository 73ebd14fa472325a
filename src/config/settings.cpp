#include "config/settings.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/regex.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "config/config.h"
#include "config/settings_db.h"
#include "core/bnw_texts.h"
#include "core/botex.h"
#include "core/db_lock.h"
#include "core/db_stmt.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/locale.h"

namespace {

const char* const read_sql = "SELECT value FROM settings WHERE name = ?;";
const char* const write_sql = "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?);";
const char* const history_sql = "INSERT INTO history (name, value, ts) VALUES (?, ?, datetime('now'));";
const char* const delete_sql = "DELETE FROM settings WHERE name = ?;";

// ---- statements ------------------------------------------------------------------------

// The store's connection; a closed store raises before any statement is made.
sqlite3* open_db(sqlite3* db) {
  if (!db) {
    BOTEX_THROW(BE_SQLITE, botex_info_json("settings db is not open"));
  }
  return db;
}

void read_column(const db_stmt& st, double& out) { out = st.column_double(0); }
void read_column(const db_stmt& st, int64_t& out) { out = st.column_int64(0); }
// A NULL value (never written by the store) reads as empty text.
void read_column(const db_stmt& st, std::string& out) { out = st.column_text(0); }

void bind_value(db_stmt& st, int i, double v) { st.bind_double(i, v); }
void bind_value(db_stmt& st, int i, int64_t v) { st.bind_int64(i, v); }
void bind_value(db_stmt& st, int i, const std::string& v) { st.bind_text(i, v); }

template <typename T>
std::optional<T> db_read(const std::string& name) {
  auto st = DB_STMT(open_db(db_settings_handle()), read_sql);
  st.bind_text(1, name);
  std::optional<T> out;
  if (st.step()) {
    T v{};
    read_column(st, v);
    out = std::move(v);
  }
  st.finalize();
  return out;
}

void db_delete(const std::string& name) {
  auto st = DB_STMT(open_db(db_settings_handle()), delete_sql);
  st.bind_text(1, name);
  st.step();
  st.finalize();
}

// ---- write-behind ----------------------------------------------------------------------

using value_t = std::variant<double, int64_t, std::string>;

struct write_job {
  const char* sql;  // write_sql or history_sql
  std::string name;
  value_t value;
  bool cancelled = false;  // a row write overtaken by an erase of its name
};

// Jobs are written in put order, so the row always ends with the last value put, however
// many I/O workers there are: a drain pass takes every job queued at that moment and writes
// them in one transaction while writer_mutex is held.
std::mutex writer_mutex;
std::mutex queue_mutex;
std::deque<write_job> queue;
bool drain_posted = false;

std::string value_text(const value_t& v) {
  std::ostringstream os;
  std::visit([&os](const auto& x) { os << x; }, v);
  return os.str();
}

// The row and history statements of one pass, made once and run again for each job; a
// statement that failed is made anew for the next job.
struct pass_statements {
  sqlite3* db;
  std::optional<db_stmt> row;
  std::optional<db_stmt> history;

  db_stmt& get(const char* sql) {
    auto& slot = sql == write_sql ? row : history;
    if (!slot || !slot->get()) slot.emplace(db, sql, __FILE__, __LINE__);
    return *slot;
  }
};

// The database's file, for the records of a failed write.
std::string file_of(sqlite3* db) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  return file ? file : "";
}

void run_job(pass_statements& statements, const write_job& job) {
  if (job.cancelled) return;
  try {
    db_stmt& st = statements.get(job.sql);
    st.reset();
    st.bind_text(1, job.name);
    std::visit([&st](const auto& x) { bind_value(st, 2, x); }, job.value);
    st.step_done();
    BOT_LOG(debug) << "db # " << job.name << " -(w)-> " << log_quote(value_text(job.value));
  } catch (const botex& e) {
    // Its BRAVE record is written already; the pass and the worker live on.
    BOT_LOG(error) << file_of(statements.db) << ": settings write of " << job.name << " failed: " << botex_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(error) << file_of(statements.db) << ": settings write of " << job.name << " failed: " << e.what();
  }
}

bool exec_logged(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  BOT_LOG(error) << file_of(db) << ": settings " << sql << " failed: " << sqlite_error_json(db)["info"].asString();
  return false;
}

// Every job queued now, in put order. A put that comes after this posts a new drain rather
// than relying on the running one to see it.
std::vector<write_job> take_queued() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  drain_posted = false;
  std::vector<write_job> jobs(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();
  return jobs;
}

// Writes one pass in one transaction under the connection's lock, so no other thread's
// statement lands inside it. A failing statement is logged and the rest still commit.
// writer_mutex must be held.
void write_pass(const std::vector<write_job>& jobs) {
  if (jobs.empty()) return;
  sqlite3* db = db_settings_handle();
  if (!db) {
    for (const auto& job : jobs)
      if (!job.cancelled) BOT_LOG(warning) << "settings db closed; dropped write of " << job.name;
    return;
  }
  db_lock lock(db);
  // Without a transaction (it could not begin) each statement commits on its own.
  const bool transaction = exec_logged(db, "BEGIN;");
  {
    pass_statements statements{db, {}, {}};
    for (const auto& job : jobs) run_job(statements, job);
  }
  if (transaction && !sqlite3_get_autocommit(db) && !exec_logged(db, "COMMIT;") && !sqlite3_get_autocommit(db))
    exec_logged(db, "ROLLBACK;");
}

void drain() {
  std::lock_guard<std::mutex> writer(writer_mutex);
  write_pass(take_queued());
}

void post_write(const std::string& name, const value_t& value) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back({write_sql, name, value});
    queue.push_back({history_sql, name, value});
    post = !drain_posted;
    drain_posted = true;
  }
  if (post) boost::asio::post(io_service(), drain);
}

// An erase deletes at once; a row write of the name still queued must not bring it back.
void cancel_row_writes(const std::string& name) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  for (auto& job : queue)
    if (job.sql == write_sql && job.name == name) job.cancelled = true;
}

// ---- the change count ------------------------------------------------------------------

// Starts at 1, so that 0 can stand for "never read" in whatever keeps a count.
std::atomic<uint64_t> generation{1};

// Called after a change is in the cache (its lock still held or not): a reader that sees the new
// count reads the new value.
void changed() { generation.fetch_add(1, std::memory_order_release); }

// ---- caches ----------------------------------------------------------------------------

// Hashed: the run reads hundreds of names a step, many of them long with a common start.
template <typename T>
struct cache_t {
  std::mutex mutex;
  std::unordered_map<std::string, T> values;
};

cache_t<double>& real_cache() {
  static cache_t<double> c;
  return c;
}
cache_t<int64_t>& int_cache() {
  static cache_t<int64_t> c;
  return c;
}
cache_t<std::string>& text_cache() {
  static cache_t<std::string> c;
  return c;
}

// The cache's mutex must be held. A found row is cached.
template <typename T>
bool has_locked(cache_t<T>& cache, const std::string& name) {
  if (cache.values.count(name)) return true;
  auto row = db_read<T>(name);
  if (!row) return false;
  cache.values.emplace(name, std::move(*row));
  return true;
}

template <typename T>
T cache_get(cache_t<T>& cache, const std::string& name, const T& def) {
  auto it = cache.values.find(name);
  if (it != cache.values.end()) return it->second;
  auto row = db_read<T>(name);
  return cache.values.emplace(name, row ? std::move(*row) : def).first->second;
}

// True when the value changed.
template <typename T>
bool cache_put(cache_t<T>& cache, const std::string& name, const T& value) {
  if (has_locked(cache, name) && cache.values[name] == value) return false;
  cache.values[name] = value;
  post_write(name, value);
  return true;
}

template <typename T>
void cache_erase(cache_t<T>& cache, const std::string& name) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.values.erase(name);
  {
    // Waits at most for the pass being written; jobs still queued are cancelled instead.
    std::lock_guard<std::mutex> writer(writer_mutex);
    cancel_row_writes(name);
    db_delete(name);
  }
  BOT_LOG(debug) << "db # " << name << " -(d)-> ";
}

// The text view of a name follows its puts and erases as a number: the row is written behind,
// and a text cached earlier would otherwise answer the value it replaced for ever. The text
// is the one the table gives for the row once written.
std::string row_text(double value) {
  char* text = sqlite3_mprintf("%!.15g", value);
  std::string out = text ? text : "";
  sqlite3_free(text);
  return out;
}
std::string row_text(int64_t value) { return std::to_string(value); }

// Under the number cache's lock: the text cache's lock comes after it, never before.
// True when the text view changed.
template <typename T>
bool text_follows(const std::string& name, const T& value) {
  auto& c = text_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  std::string text = row_text(value);
  auto [it, added] = c.values.try_emplace(name, text);
  if (added) return true;
  if (it->second == text) return false;
  it->second = std::move(text);
  return true;
}

void text_forget(const std::string& name) {
  auto& c = text_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.values.erase(name);
}

// The whole name must match the configured pattern. Every option read passes here, so the
// pattern is compiled once per thread and again only when the configured text changes (which
// then counts from the next call), and nothing is matched while debug records are filtered out.
bool log_pattern_matches(const std::string& name) {
  if (!klog::enabled(klog::debug)) return false;
  thread_local std::string text;
  thread_local boost::regex pattern(text);
  std::string configured = conf_log_options_with();
  if (configured != text) {
    pattern = boost::regex(configured);
    text = std::move(configured);
  }
  return boost::regex_match(name, pattern);
}

}  // namespace

double settings_get_real(const std::string& name, const double& def) {
  auto& c = real_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return cache_get(c, name, def);
}

int64_t settings_get_int(const std::string& name, const int64_t& def) {
  auto& c = int_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return cache_get(c, name, def);
}

std::string settings_get_text(const std::string& name, const std::string& def) {
  auto& c = text_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  std::string value = cache_get(c, name, def);
  if (log_pattern_matches(name)) BOT_LOG(debug) << "_DB_READ_(" << name << ") => " << log_quote(value);
  return value;
}

bool settings_has_text(const std::string& name) {
  auto& c = text_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return has_locked(c, name);
}

void settings_put_real(const std::string& name, const double& value) {
  // SQLite would store a NaN as NULL (its history row then fails, a restart reads 0.0), and
  // an infinity is no setting either.
  if (!std::isfinite(value)) BOTEX_THROW(BE_GENERIC, botex_info_json(translate("bad arguments.")));
  auto& c = real_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const bool value_changed = cache_put(c, name, value);
  if (text_follows(name, value) || value_changed) changed();
}

void settings_put_int(const std::string& name, const int64_t& value) {
  auto& c = int_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const bool value_changed = cache_put(c, name, value);
  if (text_follows(name, value) || value_changed) changed();
}

void settings_put_text(const std::string& name, const std::string& value) {
  auto& c = text_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (log_pattern_matches(name)) BOT_LOG(debug) << "_DB_WRITE_(" << name << ") <= " << log_quote(value);
  if (cache_put(c, name, value)) changed();
}

void settings_erase_real(const std::string& name) {
  cache_erase(real_cache(), name);
  text_forget(name);
  changed();
}
void settings_erase_int(const std::string& name) {
  cache_erase(int_cache(), name);
  text_forget(name);
  changed();
}
void settings_erase_text(const std::string& name) {
  cache_erase(text_cache(), name);
  changed();
}

uint64_t settings_generation() { return generation.load(std::memory_order_acquire); }

bool settings_text_reads_traced() {
  if (!klog::enabled(klog::debug)) return false;
  const std::string configured = conf_log_options_with();
  return !configured.empty() && configured != ".";
}

Json::Value settings_dump_json() {
  Json::Value out;
  {
    auto& c = text_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& [name, value] : c.values) out[name] = value;
  }
  {
    auto& c = int_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& [name, value] : c.values) out[name] = Json::Value(static_cast<Json::Int64>(value));
  }
  {
    auto& c = real_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& [name, value] : c.values) out[name] = value;
  }
  return out;
}

void settings_jobs_finish(const std::function<void()>& then) {
  std::lock_guard<std::mutex> writer(writer_mutex);
  for (auto jobs = take_queued(); !jobs.empty(); jobs = take_queued()) write_pass(jobs);
  then();
}
