// Settings write-behind: how many puts per second the callers can make, and how long a
// put takes to reach the database, with one I/O worker and with one per core.
#include <chrono>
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

int cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 1;
}

}  // namespace

BENCHMARK(BM_put_text)->Arg(1)->Arg(cores())->UseRealTime();
BENCHMARK(BM_put_until_written)->Arg(1)->Arg(cores())->UseManualTime();
