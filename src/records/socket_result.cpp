#include "records/socket_result.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/production_state.h"
#include "records/project.h"
#include "records/session.h"

bool socket_result_book(int64_t sid, const std::string& device, const std::string& socket, int32_t code,
                        const boost::posix_time::ptime& at) {
  // Project and job first, in memory only: when the session turns out to be held, the run that
  // holds it writes them later, after it has let go of the session; otherwise
  // socket_results_save_late does.
  project_device_socket_code(device, socket, code);
  job_device_socket_code(device, socket, code);
  // The session's and the periods' rows may be written here: by the one writer, so that a save
  // under way, which copied them before this result, cannot write its copy over it.
  const auto writer = production_rows_lock();
  return bnw_counters_book_socket_code(device, socket, code, at,
                                       [&] { return session_book_socket_code(sid, device, socket, code); });
}

void socket_results_save_late() { production_records_save(); }
