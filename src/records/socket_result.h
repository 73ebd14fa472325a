#pragma once
// Where a programmer socket's result code is counted: the period counters, the current project
// and job, and the session its programming run started under. A device books its results when
// the run ends on the device, which may be after the production run that started it has ended
// (a pause or an error leaves running devices running) and after that run wrote its records:
// such a result is written at once, so none is lost whatever comes next (a new run, a reset, a
// quit).
#include <cstdint>
#include <string>

#include "core/ptime_fwd.h"

// One socket's code, the programming run having started under session sid (-1: whichever is
// current) and ended at `at`. While a run holds the current session the counts stay in memory
// for that run's end to write; otherwise the session's row and the rows of the periods holding
// `at` are written here. False when the result came after its run had let go of its records:
// then socket_results_save_late follows once the device has booked all of its sockets.
bool socket_result_book(int64_t sid, const std::string& device, const std::string& socket, int32_t code,
                        const boost::posix_time::ptime& at);
// What such late results changed that only a run's end writes otherwise: the current project
// and job, and the live parcels (their codes and end times), written by the one save's writer.
void socket_results_save_late();
