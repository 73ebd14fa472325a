#include "records/socket_result.h"

#include <algorithm>
#include <optional>

#include <boost/date_time/posix_time/ptime.hpp>
#include <fmt/format.h>

#include "core/botex.h"
#include "core/debug.h"
#include "records/bnw_counter.h"
#include "records/db_batch.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/production_state.h"
#include "records/project.h"
#include "records/session.h"

namespace {

// The step of a booking that failed: its start (the batch's savepoint), a socket's count, or
// its commit. Only a socket's own step is reported as that socket's.
enum class booking_step { start, socket, commit };

void log_failure(const std::string& device, booking_step step, const socket_code& at, const std::string& why) {
  switch (step) {
    case booking_step::start:
      BOT_LOG(error) << fmt::format("{}: starting the booking failed, none of the device's sockets booked: {}", device,
                                    why);
      break;
    case booking_step::socket:
      BOT_LOG(error) << fmt::format("{}, {}: booking result code {} failed, none of the device's sockets booked: {}",
                                    device, at.socket, at.code, why);
      break;
    case booking_step::commit:
      BOT_LOG(error) << fmt::format("{}: committing the booking failed, none of the device's sockets booked: {}",
                                    device, why);
      break;
  }
}

}  // namespace

bool socket_results_book(int64_t sid, const std::string& device, const std::vector<socket_code>& codes,
                         const boost::posix_time::ptime& at) {
  if (codes.empty()) return true;
  // The session's and the periods' rows may be written here: by the one writer, so that a save
  // under way, which copied them before these results, cannot write its copy over them. The
  // locks in the order a save and an opening take them: the counters and the periods, the
  // session, then the connection.
  const auto writer = production_rows_lock();
  size_t booking = 0;
  booking_step step = booking_step::start;
  bool held = true;
  try {
    held = bnw_counters_book_socket_codes(at, [&](const bnw_counters_count& count_periods) {
      return session_book_socket_codes(sid, [&](const session_count_code& count_session, bool held_by_run,
                                                bool writes_rows) {
        // Counts a run holds stay in memory, without waiting for the connection.
        std::optional<db_batch> batch;
        if (writes_rows || !held_by_run) batch.emplace(db_s_checked(), "socket_results", __FILE__, __LINE__);
        step = booking_step::socket;
        for (booking = 0; booking < codes.size(); ++booking) {
          const socket_code& c = codes[booking];
          count_session(device, c.socket, c.code);
          count_periods(device, c.socket, c.code, held_by_run);
        }
        step = booking_step::commit;
        if (batch) batch->commit();
      });
    });
  } catch (const botex& e) {
    log_failure(device, step, codes[std::min(booking, codes.size() - 1)], botex_text(e));
    throw;
  } catch (const std::exception& e) {
    log_failure(device, step, codes[std::min(booking, codes.size() - 1)], e.what());
    throw;
  }
  // In memory only, once the rows stand, still under the writer's lock: when the session is
  // held, the run that holds it writes them at its end, which takes that lock; otherwise
  // socket_results_save_late does.
  for (const socket_code& c : codes) {
    project_device_socket_code(device, c.socket, c.code);
    job_device_socket_code(device, c.socket, c.code);
  }
  return held;
}

void socket_results_save_late() { production_records_save(); }
