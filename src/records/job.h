#pragma once
// Jobs: production units in table job9, set up by the host or a script, and the
// current job that the production run works for.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/quantity.h"

struct job_info_t : unit_info_t {};

std::optional<int64_t> job_rowid_by_name(const std::string& name);
std::optional<job_info_t> job_load(int64_t rowid);
void job_insert(const job_info_t& r);
void job_update(const job_info_t& r);
std::vector<int64_t> job_rowids_between(const std::string& from, const std::string& to);

// Creates or reopens the job named by the request and makes it current. A refused request
// leaves the current job as it was.
int64_t job_new(const Json::Value& request);
// Reopens the job of "last_job_id" at start-up.
std::optional<int64_t> job_open();
std::optional<job_info_t> job_current();
// The current job's quantity and counts, without a copy of the record.
std::optional<unit_tally> job_current_tally();
Json::Value job_this_json();
void job_start();
void job_stop();
void job_sync();
void job_used_incr(int32_t n);
void job_pass_incr();
void job_fail_incr();
void job_device_socket_code(const std::string& device, const std::string& socket, int32_t code);
void job_reset();

Json::Value job_json_by_rowid(int64_t rowid);
Json::Value jobs_get(const std::string& from, const std::string& to);
