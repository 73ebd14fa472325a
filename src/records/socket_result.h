#pragma once
// Where a programmer socket's result code is counted: the period counters, the current project
// and job, and the session its programming run started under. A device books its results when
// the run ends on the device, which may be after the production run that started it has ended
// (a pause or an error leaves running devices running) and after that run wrote its records:
// such a result is written at once, so none is lost whatever comes next (a new run, a reset, a
// quit).
#include <cstdint>
#include <string>
#include <vector>

#include "core/ptime_fwd.h"

struct socket_code {
  std::string socket;
  int32_t code = 0;
};

// A device's sockets' codes, the programming run having started under session sid (-1: whichever
// is current) and ended at `at`, booked in one transaction of the production rows' writer: all
// of them or none. While a run holds the current session the counts stay in memory for that
// run's end to write; otherwise the session's row and the rows of the periods holding `at` are
// written here. A failure puts back every count it made, in memory as in the rows, logs which
// device and socket failed and why, and raises. False when the results came after their run had
// let go of its records: then socket_results_save_late follows once the device has given its
// chips their results.
bool socket_results_book(int64_t sid, const std::string& device, const std::vector<socket_code>& codes,
                         const boost::posix_time::ptime& at);
// What such late results changed that only a run's end writes otherwise: the current project
// and job, and the live parcels (their codes and end times), written by the one save's writer.
void socket_results_save_late();
