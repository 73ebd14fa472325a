#include "records/running.h"

#include <charconv>
#include <chrono>
#include <atomic>
#include <unordered_map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/debug.h"
#include "records/db_batch.h"
#include "records/db_s.h"
#include "core/db_stmt.h"

namespace {

// The mutex guards the map; an integer is also read and written without it through its place,
// so the integers are atomic. Hashed: the run asks after hundreds of names a step, and an entry
// stays where it is when the table grows, as a place needs.
template <class T>
struct running_cache {
  using stored = std::conditional_t<std::is_same_v<T, int64_t>, std::atomic<int64_t>, T>;
  std::mutex mutex;
  std::unordered_map<std::string, stored> values;
};

running_cache<int64_t>& int_cache() {
  static running_cache<int64_t> c;
  return c;
}
running_cache<double>& double_cache() {
  static running_cache<double> c;
  return c;
}
running_cache<std::string>& text_cache() {
  static running_cache<std::string> c;
  return c;
}

int64_t read_column(const db_stmt& st, int64_t*) { return st.column_int64(0); }
double read_column(const db_stmt& st, double*) { return st.column_double(0); }
std::string read_column(const db_stmt& st, std::string*) { return st.column_text(0); }

// The cached value of name, loaded first when not cached. The mutex must be held, across the
// database read, so a name is loaded once. A cached value stays where it is for the process's
// life: the map's entries are never erased, and a rehash moves none.
template <class T>
typename running_cache<T>::stored& cached_locked(running_cache<T>& cache, const std::string& name, const T& def) {
  auto it = cache.values.find(name);
  if (it != cache.values.end()) return it->second;

  T value = def;
  auto st = DB_STMT(db_s_checked(), "SELECT value FROM running WHERE name = ?;");
  st.bind_text(1, name);
  if (st.step()) value = read_column(st, static_cast<T*>(nullptr));
  st.finalize();
  return cache.values.emplace(name, value).first->second;
}

template <class T>
T cached_get(running_cache<T>& cache, const std::string& name, const T& def) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cached_locked(cache, name, def);
}

template <class T>
void cached_set(running_cache<T>& cache, const std::string& name, const T& value) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.values[name] = value;
}

std::string value_text(int64_t v) { return std::to_string(v); }
// The shortest text that reads back as the same double: an odometer must not gain or lose
// travel at a restart.
std::string value_text(double v) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}
const std::string& value_text(const std::string& v) { return v; }
std::string value_text(const std::atomic<int64_t>& v) { return value_text(v.load()); }

using row_t = std::pair<std::string, std::string>;

template <class T>
void collect_rows(running_cache<T>& cache, std::vector<row_t>& rows) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (const auto& [name, value] : cache.values) rows.emplace_back(name, value_text(value));
}

}  // namespace

int64_t running_get_int(const std::string& name, int64_t def) { return cached_get(int_cache(), name, def); }
double running_get_double(const std::string& name, double def) { return cached_get(double_cache(), name, def); }
std::string running_get_string(const std::string& name, const std::string& def) {
  return cached_get(text_cache(), name, def);
}

void running_set_int(const std::string& name, int64_t value) { cached_set(int_cache(), name, value); }
void running_set_double(const std::string& name, double value) { cached_set(double_cache(), name, value); }
void running_set_string(const std::string& name, const std::string& value) { cached_set(text_cache(), name, value); }

running_int_place running_int_find(const std::string& name, int64_t def) {
  auto& cache = int_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return running_int_place(&cached_locked(cache, name, def));
}

const running_int_place& running_int_slot::place() const {
  // A look that throws leaves the flag unset, so the next use looks again.
  std::call_once(found_, [this] { place_.emplace(running_int_find(name_, def_)); });
  return *place_;
}

void running_persist() {
  // One cache at a time, never two locks at once; the rows are written without any.
  std::vector<row_t> rows;
  collect_rows(int_cache(), rows);
  collect_rows(double_cache(), rows);
  collect_rows(text_cache(), rows);
  if (rows.empty()) return;

  const auto started = std::chrono::steady_clock::now();
  sqlite3* db = db_s_checked();
  // Rows go in cache order, integers, doubles, then texts, so a name kept in two caches
  // ends with the later one's value.
  auto batch = DB_BATCH(db, "running_persist");
  auto st = DB_STMT(db, "INSERT OR REPLACE INTO running (name, value, ts) VALUES (?, ?, datetime('now'));");
  for (const auto& [name, value] : rows) {
    st.bind_text(1, name).bind_text(2, value);
    st.step_done();
    sqlite3_reset(st.get());
  }
  st.finalize();
  batch.commit();

  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  BOT_LOG(debug) << "running persistance used: " << static_cast<double>(ms) / 1000 << " seconds";
}
