// The end of an automatic run: writing its parcels in one batch (beside raw SQLite writing
// the same rows), and the per-chip cost of counting a result into the six period counters.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <sqlite3.h>

#include "bench_env.h"
#include "core/bnw_texts.h"
#include "core/paths.h"
#include "records/bnw_counter.h"
#include "records/db_s.h"
#include "records/parcel.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace records_runs_bench {

namespace {

void open_once() {
  static bool done = [] {
    bench_env_open("records-runs-bench-%%%%-%%%%");
    db_s_init();
    parcel_init_next_id();
    bnw_counters_open();
    return true;
  }();
  (void)done;
}

// One chip's row as the program stores it: numbers as numbers, times as UTC texts, unset
// texts empty, no session open.
struct parcel_row {
  int64_t id = 0;
  int code = -1;
  int in_nid = -1;
  int out_nid = -1;
  std::string source, dest_socket, socket, dest_slot, sink, time;
};

// A chip that went the whole way: every field a run fills in.
parcel_row make_placed_parcel(int64_t i) {
  const auto now = boost::posix_time::second_clock::universal_time();
  parcel_row r;
  r.code = i % 17 == 0 ? 24 : 0;
  r.in_nid = r.out_nid = static_cast<int>(i % 4);
  r.source = "Tray$R" + std::to_string(i % 20) + "C" + std::to_string(i % 12);
  r.dest_socket = r.socket = "A1$" + std::to_string(i % 8);
  r.dest_slot = r.sink = "TapeOut1$Cell1";
  r.time = utc_time_text(ptime_to_time_t(now));
  CParcel p;
  r.id = p.id();
  p.set_in_cell(r.source);
  p.set_dest_socket(r.dest_socket);
  p.pick_at(now);
  p.set_nozzle_in_nid(r.in_nid);
  p.set_device_socket(r.socket);
  p.start_at(now);
  p.stop_at(now);
  p.set_status_code(r.code);
  p.set_dest_slot(r.dest_slot);
  p.set_out_cell(r.sink);
  p.set_nozzle_out_nid(r.out_nid);
  p.place_at(now);
  return r;
}

// The same rows written by SQLite alone into a database of its own: the records schema
// script (the `parcel` table with its indexes, the same pragmas), one prepared statement,
// every value bound in its own type, one transaction. It receives every round's rows, so its
// table grows as the program's does. Returns the seconds the rows took.
double raw_sqlite_seconds(const std::vector<parcel_row>& rows) {
  static sqlite3* db = [] {
    const std::string file = (path_work() / "raw-parcel-bench.db").string();
    std::remove(file.c_str());
    sqlite3* d = nullptr;
    sqlite3_open(file.c_str(), &d);
    sqlite3_exec(d, db_s_schema_sql(), nullptr, nullptr, nullptr);
    return d;
  }();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO parcel (code, embed, mark, source, dest_socket, pick_at, in_nid, socket, start_at, "
                     "stop_at, place_at, out_nid, dest_slot, sink, sid, rowid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                     "?, ?, ?, ?, ?, ?, ?);",
                     -1, &st, nullptr);
  const auto text = [&](int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  const auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  for (const parcel_row& r : rows) {
    sqlite3_bind_int(st, 1, r.code);
    sqlite3_bind_int(st, 2, -1);
    text(3, "");
    text(4, r.source);
    text(5, r.dest_socket);
    text(6, r.time);
    sqlite3_bind_int(st, 7, r.in_nid);
    text(8, r.socket);
    text(9, r.time);
    text(10, r.time);
    text(11, r.time);
    sqlite3_bind_int(st, 12, r.out_nid);
    text(13, r.dest_slot);
    text(14, r.sink);
    sqlite3_bind_int64(st, 15, -1);
    sqlite3_bind_int64(st, 16, r.id);
    if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "raw insert: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  return seconds;
}

// Writing n placed parcels at the end of a run; they leave the live map, so every round
// starts from the same state. Beside it, raw SQLite writes the same rows in the same run:
// the ratio is the program's rate over raw SQLite's.
void BM_parcel_persist_all(benchmark::State& state) {
  open_once();
  const int64_t n = state.range(0);
  double program = 0;
  double raw = 0;
  std::vector<parcel_row> rows;
  for (auto _ : state) {
    state.PauseTiming();
    rows.clear();
    for (int64_t i = 0; i < n; ++i) rows.push_back(make_placed_parcel(i));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    parcel_persist_all();
    program += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    raw += raw_sqlite_seconds(rows);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  const double rounds = static_cast<double>(state.iterations());
  state.counters["raw_sqlite_per_s"] = rounds * n / raw;
  state.counters["ratio"] = raw / program;
  std::printf("parcel_ratio_%lld=%.3f\n", static_cast<long long>(n), raw / program);
  std::fflush(stdout);
}
BENCHMARK(BM_parcel_persist_all)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parcel_persist_all)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

const char* const k_devices[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};

// One programmed chip: its socket's code and its pass or fail, into all six counters.
void BM_count_result_into_six_counters(benchmark::State& state) {
  open_once();
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    const int32_t code = (i % 17 == 0) ? 24 : 0;
    bnw_counters_device_socket_code(k_devices[i % 8], std::to_string(i % 4 + 1), code);
    if (code == 0)
      bnw_counters_pass_incr();
    else
      bnw_counters_fail_incr();
  }
}
BENCHMARK(BM_count_result_into_six_counters);

// The six rows rewritten, as the one save writes them.
void BM_save_six_counters(benchmark::State& state) {
  open_once();
  for (auto _ : state) bnw_counters_write(bnw_counters_snapshot());
}
BENCHMARK(BM_save_six_counters);

}  // namespace

}  // namespace records_runs_bench
