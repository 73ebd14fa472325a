#pragma once
// Projects: production units in table project9, and the current project that the
// production run counts into.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/quantity.h"

struct project_info_t : unit_info_t {};

std::optional<int64_t> project_rowid_by_name(const std::string& name);
std::optional<project_info_t> project_load(int64_t rowid);
void project_insert(const project_info_t& r);
void project_update(const project_info_t& r);
std::vector<int64_t> project_rowids_between(const std::string& from, const std::string& to);

// Creates or reopens the project named by the request and makes it current.
int64_t project_new(const Json::Value& request);
// Reopens the project of "last_project_id" at start-up.
std::optional<int64_t> project_open();
std::optional<project_info_t> project_current();
// The current project's quantity and counts, and its info, each without a copy of the record.
std::optional<unit_tally> project_current_tally();
std::optional<Json::Value> project_current_info();
// Runs fn on the current project's info in place, under the project's lock (fn must not call
// back into the project); false, without calling fn, when no project is current.
bool project_current_info_with(const std::function<void(const Json::Value&)>& fn);
Json::Value project_this_json();
void project_start();
void project_stop();
void project_sync();
void project_used_incr(int32_t n);
void project_pass_incr();
void project_fail_incr();
void project_device_socket_code(const std::string& device, const std::string& socket, int32_t code);
void project_reset();

Json::Value project_json_by_rowid(int64_t rowid);
Json::Value projects_get(const std::string& from, const std::string& to);
