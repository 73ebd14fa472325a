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

// Booking a placed chip's result and queueing its parcel. The run's threads hold it only for
// that; a batch takes the queue under it.
std::mutex g_book_mutex;
// Under g_book_mutex. Never destroyed: the batch timer may tick while the process exits.
std::vector<int64_t>& queued() {
  static auto* q = new std::vector<int64_t>;
  return *q;
}
bool g_ticking = false;  // under g_book_mutex: the batch timer is armed or running
// Chips booked so far; changed only under g_book_mutex, read by a batch around its picture.
std::atomic<uint64_t> g_booked{0};
// One writer at a time: a picture taken later never lands before one taken earlier.
std::mutex g_writer_mutex;
std::atomic<bool> g_write_behind{true};
// How long the batch timer gathers placed chips between two batches.
std::atomic<std::chrono::milliseconds> g_gather{std::chrono::milliseconds(200)};
// The batch timer goes on ticking for this many empty ticks after the last chip (5 s at the
// usual wait), so that while a run places chips its threads never arm a timer (a system call
// each time).
constexpr int k_idle_ticks = 25;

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

// Under g_writer_mutex. A failure leaves the parcels live: the run-end write has them. Whether
// there were chips to write.
bool write_queued() {
  size_t chips = 0;
  try {
    const auto picture = take_picture();
    const rows_picture& rows = picture.second;
    chips = picture.first.size();
    if (chips == 0) return false;
    parcel_persist_ids(picture.first, [&rows] { rows.write(); });
  } catch (const botex& e) {
    BOT_LOG(error) << "writing " << chips << " placed chips: " << botex_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(error) << "writing " << chips << " placed chips: " << e.what();
  }
  return true;
}

bool drain() {
  std::lock_guard<std::mutex> writer(g_writer_mutex);
  return write_queued();
}

// The batch timer: writes what was queued meanwhile and arms itself again, until it has found
// nothing for k_idle_ticks ticks in a row.
void arm_batch_timer(int idle) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io_service(), g_gather.load());
  timer->async_wait([timer, idle](const boost::system::error_code&) {
    const int now_idle = drain() ? 0 : idle + 1;
    {
      std::lock_guard<std::mutex> lock(g_book_mutex);
      if (queued().empty() && now_idle >= k_idle_ticks) {
        g_ticking = false;
        return;
      }
    }
    arm_batch_timer(now_idle);
  });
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
    queued().clear();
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
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(g_book_mutex);
    count();
    queued().push_back(parcel_id);
    g_booked.fetch_add(1);
    arm = !g_ticking;
    g_ticking = true;
  }
  // The wait gathers the chips placed meanwhile into the same batch.
  if (arm) arm_batch_timer(0);
}

void production_state_flush() { drain(); }

void production_state_write_behind(bool on) { g_write_behind.store(on); }

bool production_state_write_behind() { return g_write_behind.load(); }

void production_state_gather(std::chrono::milliseconds wait) { g_gather.store(wait); }
