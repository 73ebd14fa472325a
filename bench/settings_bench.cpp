// Settings write-behind: how many puts per second the callers can make, how long a put takes
// to reach the database, with one I/O worker and with one per core, and how many puts per
// second reach the database beside what SQLite itself writes of the same rows in one
// transaction on the same disk (the ratio is the store's share of SQLite's own rate).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <sqlite3.h>

#include "bench_env.h"
#include "config/settings.h"
#include "config/settings_db.h"
#include "core/io_service.h"
#include "core/paths.h"

namespace {

// One database for the whole run, in a folder of its own.
void open_once() {
  static bool done = [] {
    bench_env_open("settings-bench-%%%%-%%%%", "tq05ex");
    return true;
  }();
  (void)done;
}

// Runs the shared I/O context on `n` threads of its own for one benchmark.
struct workers {
  std::vector<std::thread> threads;
  explicit workers(int n) {
    io_service().restart();
    for (int i = 0; i < n; ++i) threads.emplace_back([] { io_service().run(); });
  }
  ~workers() {
    settings_jobs_finish([] {});
    io_service().stop();
    for (auto& t : threads) t.join();
  }
};

std::string row_value(const std::string& name) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  sqlite3_prepare_v2(db_settings_handle(), "SELECT value FROM settings WHERE name = ?;", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

void BM_put_text(benchmark::State& state) {
  open_once();
  workers w(static_cast<int>(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) settings_put_text("bench.put", std::to_string(++i));
  state.SetItemsProcessed(state.iterations());
}

void BM_put_until_written(benchmark::State& state) {
  open_once();
  workers w(static_cast<int>(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    const std::string value = std::to_string(++i);
    const auto start = std::chrono::steady_clock::now();
    settings_put_text("bench.delay", value);
    while (row_value("bench.delay") != value) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// The rows of `puts` puts written by SQLite alone: a database of its own beside the store's,
// the same two tables, one prepared statement each, one transaction. Puts per second.
double raw_sqlite_rate(int puts) {
  const std::string file = (path_work() / "raw-sqlite-bench.db").string();
  std::remove(file.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, db_settings_schema_sql, nullptr, nullptr, nullptr);
  sqlite3_stmt* row = nullptr;
  sqlite3_stmt* history = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?);", -1, &row, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO history (name, value, ts) VALUES (?, ?, datetime('now'));", -1, &history,
                     nullptr);
  const auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  for (int i = 0; i < puts; ++i) {
    const std::string name = "bench.rate." + std::to_string(i % 100);
    const std::string value = std::to_string(i);
    for (sqlite3_stmt* st : {row, history}) {
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
    }
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(row);
  sqlite3_finalize(history);
  sqlite3_close(db);
  return puts / seconds;
}

// Puts per second from the first put until the last one's rows are in the database, beside
// raw SQLite's batched rate for the same rows in the same run.
void BM_persisted_rate(benchmark::State& state) {
  open_once();
  const int puts = static_cast<int>(state.range(0));
  double persisted = 0;
  double raw = 0;
  int64_t run = 0;
  for (auto _ : state) {
    workers w(1);
    const std::string last_name = "bench.rate." + std::to_string((puts - 1) % 100);
    const std::string last_value = std::to_string(++run) + "." + std::to_string(puts - 1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < puts; ++i)
      settings_put_text("bench.rate." + std::to_string(i % 100), std::to_string(run) + "." + std::to_string(i));
    while (row_value(last_name) != last_value) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    persisted = puts / seconds;
    raw = raw_sqlite_rate(puts);
  }
  state.counters["persisted_per_s"] = persisted;
  state.counters["raw_sqlite_per_s"] = raw;
  state.counters["ratio"] = persisted / raw;
}

int cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 1;
}

}  // namespace

BENCHMARK(BM_put_text)->Arg(1)->Arg(cores())->UseRealTime();
BENCHMARK(BM_put_until_written)->Arg(1)->Arg(cores())->UseManualTime();
BENCHMARK(BM_persisted_rate)->Arg(20000)->Arg(100000)->Iterations(3)->UseManualTime();
