#pragma once
// The statistics queries: the period counters at one time, over a range of times and all six
// now; the jobs, projects and sessions of a range; one job, project or session by row id or
// the current one. Every counter reported is opened as the records open it, so a query inserts
// an empty row for a period that has none; a refused query inserts nothing.
#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

#include "core/ptime_fwd.h"

// The most elements a counter list may have; a wider range is refused before any counter is
// opened (years of hours would insert millions of rows and build a reply of gigabytes).
inline constexpr int64_t querys_counter_list_cap = 100000;

// A copy of the text when it is 19 characters long; else BE_GENERIC "invalid time string.".
std::string querys_check_time_text(const std::string& text);

// The date-time library's reading of a time text. Its failures pass as they are, but for the
// position error of a text that ends too early, which reads "invalid string position".
boost::posix_time::ptime querys_time_from_string(const std::string& text);

using querys_param = std::optional<std::string>;

Json::Value qry_statistics_hour(const querys_param& when);
Json::Value qry_statistics_shift(const querys_param& when);
Json::Value qry_statistics_day(const querys_param& when);
Json::Value qry_statistics_week(const querys_param& when);
Json::Value qry_statistics_month(const querys_param& when);
Json::Value qry_statistics_year(const querys_param& when);
Json::Value qry_statistics_info();

Json::Value qry_statistics_hours(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_shifts(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_days(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_weeks(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_months(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_years(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_jobs(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_projects(const querys_param& start, const querys_param& stop);
Json::Value qry_statistics_sessions(const querys_param& start, const querys_param& stop);

Json::Value qry_statistics_job_info(const querys_param& id);
Json::Value qry_statistics_project_info(const querys_param& id);
Json::Value qry_statistics_session_info(const querys_param& id);
