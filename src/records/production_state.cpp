#include "records/production_state.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/botex.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "records/bnw_counter.h"
#include "records/db_batch.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/running.h"
#include "records/session.h"

namespace {

// Booking a placed chip's result and queueing its parcel, and the picture a batch takes.
std::mutex g_book_mutex;
std::vector<int64_t> g_queued;  // under g_book_mutex
bool g_drain_posted = false;    // under g_book_mutex
// One writer at a time: a picture taken later never lands before one taken earlier.
std::mutex g_writer_mutex;
std::atomic<bool> g_write_behind{true};
// How long a batch waits for more chips after the first one: at most this much of production
// (and what is still on its way) is lost to a crash.
constexpr std::chrono::milliseconds k_gather{200};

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

// The queued chips and the rows, under the booking lock so the two agree.
std::pair<std::vector<int64_t>, rows_picture> take_picture() {
  std::lock_guard<std::mutex> lock(g_book_mutex);
  g_drain_posted = false;
  std::vector<int64_t> ids;
  ids.swap(g_queued);
  return {std::move(ids), take_rows()};
}

// Under g_writer_mutex. A failure leaves the parcels live: the run-end write has them.
void write_queued() {
  auto picture = take_picture();
  const std::vector<int64_t>& ids = picture.first;
  const rows_picture& rows = picture.second;
  if (ids.empty()) return;
  try {
    parcel_persist_ids(ids, [&rows] { rows.write(); });
  } catch (const botex& e) {
    BOT_LOG(error) << "writing " << ids.size() << " placed chips: " << botex_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(error) << "writing " << ids.size() << " placed chips: " << e.what();
  }
}

void drain() {
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  write_queued();
}

// Runs one part of the save; logs its failure and keeps the first.
template <class F>
void save_part(const char* what, std::exception_ptr& first, F&& part) {
  try {
    part();
  } catch (const botex& e) {
    BOT_LOG(error) << "saving the production state: " << what << ": " << botex_text(e);
    if (!first) first = std::current_exception();
  } catch (const std::exception& e) {
    BOT_LOG(error) << "saving the production state: " << what << ": " << e.what();
    if (!first) first = std::current_exception();
  } catch (...) {
    BOT_LOG(error) << "saving the production state: " << what << ": unknown failure";
    if (!first) first = std::current_exception();
  }
}

}  // namespace

void production_state_save() {
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  std::exception_ptr first;
  save_part("running state", first, [] { running_persist(); });
  std::optional<rows_picture> rows;
  bool rows_written = false;
  save_part("parcels and records", first, [&] {
    // Held to the commit, so no chip is counted without its parcel written here or queued
    // for the next batch. Every chip queued is live still: the write below takes them all.
    std::lock_guard<std::mutex> lock(g_book_mutex);
    g_queued.clear();
    rows = take_rows();
    parcel_persist_all([&] { rows->write(); });
    rows_written = true;
  });
  // A parcel that cannot be written must not keep the counts from their rows.
  if (!rows_written)
    save_part("records", first, [&] {
      if (!rows) rows = take_rows();
      auto batch = DB_BATCH(db_s_checked(), "production_rows");
      rows->write();
      batch.commit();
    });
  if (first) std::rethrow_exception(first);
}

void production_state_chip_placed(int64_t parcel_id, const std::function<void()>& count) {
  if (!g_write_behind.load()) {
    count();
    return;
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(g_book_mutex);
    count();
    g_queued.push_back(parcel_id);
    post = !g_drain_posted;
    g_drain_posted = true;
  }
  if (!post) return;
  // A short wait gathers the chips placed meanwhile into the same batch.
  auto timer = std::make_shared<boost::asio::steady_timer>(io_service(), k_gather);
  timer->async_wait([timer](const boost::system::error_code&) { drain(); });
}

void production_state_flush() { drain(); }

void production_state_write_behind(bool on) { g_write_behind.store(on); }

bool production_state_write_behind() { return g_write_behind.load(); }
