#pragma once
// Sessions: one stretch of production between a start and a stop, rows of table session9.
// One session at a time is current; it is counted in memory and written back on request.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "records/quantity.h"

struct session_info_t : unit_info_t {
  int64_t pid = 0;  // project row; 0 when none was given
  int64_t jid = 0;  // job row; 0 when none was given
};

// Table statements, without the session mutex.
std::optional<int64_t> session_rowid_by_name(const std::string& name);
std::optional<session_info_t> session_load(int64_t rowid);
void session_insert(const session_info_t& r);
void session_update(const session_info_t& r);
// At most 100 rowids, newest first: the sessions with most chips whose start and stop both
// lie in [from, to] (UTC texts as stored).
std::vector<int64_t> session_rowids_top(const std::string& from, const std::string& to);

Json::Value session_to_json(const session_info_t& r);
session_info_t session_info_from_json(const Json::Value& v);
void session_info_merge_json(session_info_t& r, const Json::Value& v);
Json::Value session_parse_json(const std::string& text);

// The current session. session_new makes it the run's: counted in memory and written back by
// session_sync at the run's end. From session_stop on (and for a session reopened by
// session_open) no run holds it, and every count below is written at once; session_new,
// session_open and session_reset write such a session before they replace it. Those three,
// and the pass, fail, used and code counts, take production_rows_lock() themselves.
int64_t session_new(const Json::Value& request);
std::optional<int64_t> session_open();
void session_reset();
void session_start();
void session_stop();
void session_sync();
void session_pass_incr();
void session_fail_incr();
void session_used_incr(int n);
// The engine timer's seconds, counted on the shared I/O pool: into the current session in
// memory, as into the job and the project, under the session's mutex alone, so that the tick
// waits for neither the writer's lock nor the records connection. A save writes them, and so
// does the replacement of a session no run holds.
void session_clock_incr(int seconds);
void session_device_socket_code(const std::string& device, const std::string& socket, int code);
// Books one socket's result code of a programming run that started under session sid (-1:
// whichever is current): the current session takes it when it is that one, as above; an earlier
// session takes it in its stored row at once.
using session_count_code = std::function<void(const std::string& device, const std::string& socket, int code)>;
// A device's result codes, booked all or none: `book` runs under the session's lock and counts
// each code through the function it is handed. It is told whether a run holds the current
// session, so that its end writes what else the results were counted into, and whether counting
// writes rows (a session no run holds, or an earlier one) rather than only memory. When it
// raises, the current session's counts are put back as they were (the rows it wrote are the
// caller's to roll back). Returns whether the run holds the session. The caller holds
// production_rows_lock() and the counters' lock; `book` may take the connection, not the other
// way round.
bool session_book_socket_codes(
    int64_t sid, const std::function<void(const session_count_code& count, bool held_by_run, bool writes_rows)>& book);
std::optional<session_info_t> session_current();
// The current session's quantity and counts, without a copy of the record.
std::optional<unit_tally> session_current_tally();
Json::Value session_this_json();

Json::Value session_json_by_rowid(int64_t rowid);
Json::Value sessions_get(const std::string& from, const std::string& to);
