// The statistics queries over the production records.
#include "api/querys_statistics.h"

#include <cstring>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/bnw_texts.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/debug.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"

namespace pt = boost::posix_time;

namespace {

// UTC, so the default times do not shift with the machine's time zone.
pt::ptime querys_now() { return pt::microsec_clock::universal_time(); }

using counter_at_fn = Json::Value (*)(const pt::ptime&);
using counter_list_fn = Json::Value (*)(const pt::ptime&, const pt::ptime&);
using records_list_fn = Json::Value (*)(const std::string&, const std::string&);

// Serves the six single-period queries, which differ only in the counter function they pass.
// Without a time it takes now. A given text goes straight to the parser with no length check, so
// one it cannot read fails there, before any counter is opened.
Json::Value querys_counter_when(const querys_param& when, counter_at_fn counter_at) {
  pt::ptime t = querys_now();
  if (when) t = querys_time_from_string(*when);
  BOT_LOG(debug) << "_when" << t;
  return counter_at(t);
}

// The bounds stay texts because the record queries pass them on as such; only the counter lists
// parse them.
struct querys_range {
  std::string start;
  std::string stop;
};

// The texts of a range query: the parameters as they stand, else the span before now; logged
// with the member's text, then checked (stop first).
querys_range querys_range_texts(const querys_param& start, const querys_param& stop, int64_t span_seconds,
                                const char* log_head) {
  // One reading for both defaults, so they lie exactly the span apart. With 86400 seconds and now
  // at 2024-05-02 10:00:00, the start is 2024-05-01 10:00:00. A default start counts from now even
  // when a stop is given.
  const pt::ptime now = querys_now();
  querys_range r{start ? *start : ptime_text(now - pt::seconds(span_seconds)), stop ? *stop : ptime_text(now)};
  // Logged before the checks, so a refused text is on record too.
  BOT_LOG(debug) << log_head << "between: " << log_quote(r.start) << " and " << log_quote(r.stop) << ".";
  querys_check_time_text(r.stop);
  querys_check_time_text(r.start);
  return r;
}

// A counter list: texts checked, then read (stop first), the number of elements capped, and
// only then a counter opened.
Json::Value querys_counter_range(const querys_param& start, const querys_param& stop, int64_t span_days,
                                 const char* log_head, counter_list_fn list, int64_t (*step)()) {
  const querys_range r = querys_range_texts(start, stop, span_days * 86400, log_head);
  // With two unreadable texts the stop's error is the one reported; swapping these lines would
  // change the reply hosts see.
  const pt::ptime stop_t = querys_time_from_string(r.stop);
  const pt::ptime start_t = querys_time_from_string(r.start);
  // Has to come before the list call, which opens counters and so inserts rows for empty periods.
  // Exactly 100000 elements still pass; for hours that is about 11.4 years.
  if (counter_list_length(start_t, stop_t, step()) > querys_counter_list_cap)
    BOTEX_THROW(BE_GENERIC, botex_info_json("range too wide."));
  return list(start_t, stop_t);
}

// Covers 7 days by default. The texts reach the record query unparsed, so their length is all that
// is checked on the way.
Json::Value querys_records_range(const querys_param& start, const querys_param& stop, const char* log_head,
                                 records_list_fn list) {
  const querys_range r = querys_range_texts(start, stop, 7 * 86400, log_head);
  return list(r.start, r.stop);
}

}  // namespace

std::string querys_check_time_text(const std::string& text) {
  // Length only, the contents being left to whoever reads the text: "2024-05-01 10:00:00" has 19
  // characters and passes, while the same with ".5" added has 21 and is refused.
  if (text.size() != 19) BOTEX_THROW(BE_GENERIC, botex_info_json("invalid time string."));
  return text;
}

pt::ptime querys_time_from_string(const std::string& text) {
  try {
    return pt::time_from_string(text);
  } catch (const std::out_of_range& e) {
    // The standard library's own position error (a text that ends before its time of day);
    // the date-time library's range errors derive from the same class and keep their texts.
    if (std::strncmp(e.what(), "basic_string", 12) == 0) throw std::out_of_range("invalid string position");
    // A bare throw passes on the original exception with its own type, so handlers can still tell
    // the library's range errors apart.
    throw;
  }
}

Json::Value qry_statistics_hour(const querys_param& when) { return querys_counter_when(when, &counter_hourly_json_at); }
Json::Value qry_statistics_shift(const querys_param& when) { return querys_counter_when(when, &counter_shiftly_json_at); }
Json::Value qry_statistics_day(const querys_param& when) { return querys_counter_when(when, &counter_daily_json_at); }
Json::Value qry_statistics_week(const querys_param& when) { return querys_counter_when(when, &counter_weekly_json_at); }
Json::Value qry_statistics_month(const querys_param& when) { return querys_counter_when(when, &counter_monthly_json_at); }
Json::Value qry_statistics_year(const querys_param& when) { return querys_counter_when(when, &counter_yearly_json_at); }

// All the counters are asked for the same instant; a clock reading for each could fall on both
// sides of an hour or day change.
Json::Value qry_statistics_info() { return counters_json_at(querys_now()); }

// The third argument is the default span in days, here the last 24 hours. The step function serves
// only to work out the list's length for the cap.
Json::Value qry_statistics_hours(const querys_param& start, const querys_param& stop) {
  return querys_counter_range(start, stop, 1, "hours_get: ", &counter_hourly_list, &counter_hourly_step);
}
Json::Value qry_statistics_shifts(const querys_param& start, const querys_param& stop) {
  return querys_counter_range(start, stop, 12, "shifts_get: ", &counter_shiftly_list, &counter_shiftly_step);
}
Json::Value qry_statistics_days(const querys_param& start, const querys_param& stop) {
  return querys_counter_range(start, stop, 12, "days_get: ", &counter_daily_list, &counter_daily_step);
}
// 84 days are 12 weeks.
Json::Value qry_statistics_weeks(const querys_param& start, const querys_param& stop) {
  return querys_counter_range(start, stop, 84, "weeks_get: ", &counter_weekly_list, &counter_weekly_step);
}
// 360 days stand for 12 months of 30 days, so the default start drifts a few days from the
// calendar.
Json::Value qry_statistics_months(const querys_param& start, const querys_param& stop) {
  return querys_counter_range(start, stop, 360, "months_get: ", &counter_monthly_list, &counter_monthly_step);
}
// 4380 days are 12 years of 365 days; leap days are not counted in.
Json::Value qry_statistics_years(const querys_param& start, const querys_param& stop) {
  return querys_counter_range(start, stop, 4380, "years_get: ", &counter_yearly_list, &counter_yearly_step);
}

Json::Value qry_statistics_jobs(const querys_param& start, const querys_param& stop) {
  return querys_records_range(start, stop, "jobs: ", &jobs_get);
}
Json::Value qry_statistics_projects(const querys_param& start, const querys_param& stop) {
  return querys_records_range(start, stop, "projects: ", &projects_get);
}
// Reads the sessions of the range, then adds to each the project and job its ids point to. Each id
// present costs one lookup, so a wide range means many of them.
Json::Value qry_statistics_sessions(const querys_param& start, const querys_param& stop) {
  Json::Value sessions = querys_records_range(start, stop, "sessions: ", &sessions_get);
  // By reference, so the additions land in the list that is returned; a copy would lose them.
  for (Json::Value& s : sessions) {
    // Looking up a member in a value that is neither an object nor null is an error in the JSON
    // library, so such entries are left as they are.
    if (!s.isObject()) continue;
    // A missing id and a null one read alike here, and either leaves the session without that
    // member.
    const Json::Value pid = s.get("pid", Json::Value());
    const Json::Value jid = s.get("jid", Json::Value());
    if (!pid.isNull()) s["project"] = project_json_by_rowid(pid.asInt64());
    if (!jid.isNull()) s["job"] = job_json_by_rowid(jid.asInt64());
  }
  return sessions;
}

// With an id the job is read by its row, without one the current job answers; the project query
// below works the same way.
Json::Value qry_statistics_job_info(const querys_param& id) {
  return id ? job_json_by_rowid(conv::stoll(*id)) : job_this_json();
}
Json::Value qry_statistics_project_info(const querys_param& id) {
  return id ? project_json_by_rowid(conv::stoll(*id)) : project_this_json();
}

// Reads one session and completes it with its project and job. Both the session and its additions
// come either from row ids or from the current records, depending on whether an id was given.
Json::Value qry_statistics_session_info(const querys_param& id) {
  Json::Value session = id ? session_json_by_rowid(conv::stoll(*id)) : session_this_json();
  if (!session.isObject()) {
    // No session: the two ids read as null, which is the whole reply.
    session = Json::Value(Json::objectValue);
    session["jid"] = Json::Value();
    session["pid"] = Json::Value();
    // Returns here, so this reply has no "project" or "job" member at all.
    return session;
  }
  const Json::Value pid = session.get("pid", Json::Value());
  const Json::Value jid = session.get("jid", Json::Value());
  // For the current session pid only decides whether a project is added; the project itself is the
  // current one, not looked up by that id. The job below follows the same rule.
  if (!pid.isNull()) session["project"] = id ? project_json_by_rowid(pid.asInt64()) : project_this_json();
  if (!jid.isNull()) session["job"] = id ? job_json_by_rowid(jid.asInt64()) : job_this_json();
  return session;
}
