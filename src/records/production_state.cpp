#include "records/production_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/botex.h"
#include "core/debug.h"
#include "core/sleep.h"
#include "records/bnw_counter.h"
#include "records/db_batch.h"
#include "records/db_s.h"
#include "records/guarded_steps.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/running.h"
#include "records/session.h"

namespace {

// Booking a placed chip's result and queueing its parcel. The run's threads hold it only for
// that; a batch takes the queue under it.
std::mutex g_book_mutex;
// Under g_book_mutex. Never destroyed: the writer thread may run while the process exits.
std::vector<int64_t>& queued() {
  static auto* q = new std::vector<int64_t>;
  return *q;
}
// Chips booked so far; changed only under g_book_mutex, read by a batch around its picture.
std::atomic<uint64_t> g_booked{0};
// One writer at a time: a picture taken later never lands before one taken earlier. Taken
// before g_book_mutex, the units' and the counters' mutexes, the parcel mutex and the connection.
std::mutex g_writer_mutex;
// Set while this thread books a placed chip under g_book_mutex, where the writer's lock would
// come second.
thread_local bool t_booking = false;

// The writer thread and its settings. g_service_mutex orders starts and stops; the thread's
// wake-up and stop request are under g_book_mutex, beside the queue they are about.
std::mutex g_service_mutex;
std::atomic<bool> g_running{false};
std::atomic<bool> g_write_behind{true};
bool g_stopping = false;  // under g_book_mutex
// Whether the writer thread takes the chips queued now; under g_book_mutex. Cleared by the
// stop before it joins the thread: a chip placed from then on is written by its caller.
bool g_taking = false;
// These three are never destroyed, as the queue: the thread may wait on them while the
// process exits.
std::condition_variable& queue_changed() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
stop_flag& writer_stop() {
  static auto* flag = new stop_flag;
  return *flag;
}
std::thread& writer_thread() {
  static auto* t = new std::thread;
  return *t;
}

// The rows a batch writes beside its parcels, as they stood at one moment.
struct rows_picture {
  std::optional<project_info_t> project;
  std::optional<job_info_t> job;
  std::optional<session_info_t> session;
  bnw_counters_copy counters;

  // Inside a batch on the records connection. Takes no lock of the records it writes.
  void write() const {
    if (project) project_update(*project);
    if (job) job_update(*job);
    if (session) session_update(*session);
    bnw_counters_write(counters);
  }
};

// Each unit's mutex and the counters' are taken one after the other, never two at once.
rows_picture take_rows() { return {project_current(), job_current(), session_current(), bnw_counters_snapshot()}; }

// The queued chips and the rows, in agreement: every chip taken is counted in the rows and every
// chip counted in them is taken. The rows are copied outside the booking lock, so a chip placed
// meanwhile does not wait for the copy; when one was booked during the copy, the copy may hold
// part of its counts and is taken again. Chips are placed far apart next to the copy's time, so
// a second try is rare and a third one rarer: after that the copy is taken under the lock.
std::pair<std::vector<int64_t>, rows_picture> take_picture() {
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(g_book_mutex);
    if (queued().empty()) return {};
  }
  for (int attempt = 0;; ++attempt) {
    const uint64_t booked = g_booked.load();
    std::optional<rows_picture> rows;
    if (attempt < 3) rows = take_rows();
    std::lock_guard<std::mutex> lock(g_book_mutex);
    if (!rows) {
      rows = take_rows();
    } else if (g_booked.load() != booked) {
      continue;
    }
    ids.swap(queued());
    return {std::move(ids), std::move(*rows)};
  }
}

// Under g_writer_mutex. A failure leaves the parcels live: the run-end write has them.
void write_queued() {
  size_t chips = 0;
  try {
    const auto picture = take_picture();
    const rows_picture& rows = picture.second;
    chips = picture.first.size();
    if (chips == 0) return;
    parcel_persist_ids(picture.first, [&rows] { rows.write(); });
    bnw_counters_stored(rows.counters);
  } catch (const botex& e) {
    BOT_LOG(error) << "writing " << chips << " placed chips: " << botex_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(error) << "writing " << chips << " placed chips: " << e.what();
  }
}

void drain() {
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  write_queued();
}

// The writer thread: waits for a placed chip, gathers the chips placed after it for a while,
// writes them. A run-end save holds the writer's lock for seconds; this thread waits for it,
// not a worker of a shared pool. A stop writes what is queued and ends.
void writer_loop(std::chrono::milliseconds gather) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_book_mutex);
      queue_changed().wait(lock, [] { return g_stopping || !queued().empty(); });
      if (queued().empty()) return;
    }
    sleep_interruptible(gather, &writer_stop());
    drain();
  }
}

// Under g_writer_mutex: the parcels, the project, job and session rows and the counters.
void save_records(guarded_steps& steps) {
  std::optional<rows_picture> rows;
  bool rows_written = false;
  steps.run("parcels and records", [&] {
    // Held to the commit, so no chip is counted without its parcel written here or queued
    // for the next batch. Every chip queued is live still: the write below takes them all.
    std::lock_guard<std::mutex> lock(g_book_mutex);
    queued().clear();
    rows = take_rows();
    parcel_persist_all([&] { rows->write(); });
    rows_written = true;
    bnw_counters_stored(rows->counters);
  });
  // A parcel that cannot be written must not keep the counts from their rows.
  if (!rows_written)
    steps.run("records", [&] {
      if (!rows) rows = take_rows();
      auto batch = DB_BATCH(db_s_checked(), "production_rows");
      rows->write();
      batch.commit();
      bnw_counters_stored(rows->counters);
    });
}

void stop_locked() {
  if (g_running.load()) {
    {
      std::lock_guard<std::mutex> lock(g_book_mutex);
      g_stopping = true;
      g_taking = false;
    }
    queue_changed().notify_all();
    writer_stop().request();
    writer_thread().join();
    {
      std::lock_guard<std::mutex> lock(g_book_mutex);
      g_stopping = false;
    }
    g_running.store(false);
  }
  // What the thread left: written here, while the records database is still open.
  drain();
}

void start_locked(const production_writer_settings& settings) {
  stop_locked();
  g_write_behind.store(settings.write_behind);
  if (!settings.write_behind) return;
  writer_stop().clear();
  {
    // No id of an earlier database: every chip queued before was written or dropped with it.
    std::lock_guard<std::mutex> lock(g_book_mutex);
    if (!queued().empty()) BOT_LOG(warning) << "writer start drops " << queued().size() << " queued chips";
    queued().clear();
    g_taking = true;
  }
  writer_thread() = std::thread([gather = settings.gather] { writer_loop(gather); });
  g_running.store(true);
}

}  // namespace

void production_state_save() {
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  guarded_steps steps("saving the production state");
  steps.run("running state", [] { running_persist(); });
  save_records(steps);
  steps.finish();
}

void production_records_save() {
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  guarded_steps steps("saving the production records");
  save_records(steps);
  steps.finish();
}

std::unique_lock<std::mutex> production_rows_lock() {
  if (t_booking) return {};
  return std::unique_lock<std::mutex>(g_writer_mutex);
}

void production_state_chip_placed(int64_t parcel_id, const std::function<void()>& count) {
  if (!g_write_behind.load()) {
    count();
    return;
  }
  bool first = false;
  bool own_step = false;
  {
    std::lock_guard<std::mutex> lock(g_book_mutex);
    t_booking = true;
    try {
      count();
    } catch (...) {
      t_booking = false;
      throw;
    }
    t_booking = false;
    first = queued().empty();
    queued().push_back(parcel_id);
    g_booked.fetch_add(1);
    own_step = !g_taking;
  }
  if (own_step) {
    // No writer thread (stopped, or not started since the records database opened): the
    // chip is written now, on this thread; a closed database makes that a logged error.
    drain();
    return;
  }
  if (first) queue_changed().notify_all();
}

void production_state_flush() { drain(); }

void production_state_start(const production_writer_settings& settings) {
  std::lock_guard<std::mutex> service(g_service_mutex);
  start_locked(settings);
}

void production_state_stop() {
  std::lock_guard<std::mutex> service(g_service_mutex);
  stop_locked();
  g_write_behind.store(true);
}
