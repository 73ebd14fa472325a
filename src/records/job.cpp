/*
 * Applies the shared unit code to jobs: job_sql picks the statements, family() adds the job's
 * texts and its signal, and one unit_current holds the current job. Functions that take a rowid, a
 * name, a record or a time range work on stored rows. The others act on the current job, and the
 * start, stop and count functions do so by passing a small change to if_open().
 */
#include "records/job.h"

#include "records/record_signals.h"
#include "records/unit_current.h"

// Emitted by the lambda in family(). The slots run in the emitting thread, so a slow one holds up
// whoever created the job.
boost::signals2::signal<void()> sig_new_job;

namespace {

const unit_family& family() {
  static const unit_family f{job_sql,
                             "Need name to create job!",
                             "Need info to create job!",
                             "Need quantity to create job!",
                             "No job with this id!",
                             "last_job_id",
                             "job_open",
                             true,
                             [] { sig_new_job(); },
                             true};
  return f;
}

unit_current& the_job() {
  // Calling family() here completes that static first, so at exit it is destroyed after c.
  static unit_current c(family());
  return c;
}

// job_info_t adds no fields to unit_info_t, so the record is moved into its base part; an empty
// result stays empty.
std::optional<job_info_t> as_job(std::optional<unit_info_t> u) {
  if (!u) return std::nullopt;
  return job_info_t{std::move(*u)};
}

}  // namespace

std::optional<int64_t> job_rowid_by_name(const std::string& name) { return unit_rowid_by_name(job_sql, name); }
std::optional<job_info_t> job_load(int64_t rowid) { return as_job(unit_load(job_sql, rowid)); }
void job_insert(const job_info_t& r) { unit_insert(job_sql, r); }
void job_update(const job_info_t& r) { unit_update(job_sql, r); }
std::vector<int64_t> job_rowids_between(const std::string& from, const std::string& to) {
  return unit_rowids_between(job_sql, from, to);
}

int64_t job_new(const Json::Value& request) { return the_job().create(request); }
std::optional<int64_t> job_open() { return the_job().open(); }
std::optional<job_info_t> job_current() { return as_job(the_job().current()); }
std::optional<unit_tally> job_current_tally() { return the_job().read(tally_of); }
Json::Value job_this_json() { return the_job().this_json(); }
// Each call overwrites start_at, so a job started twice keeps the later time.
void job_start() {
  the_job().if_open([](unit_info_t& r) { r.start_at = info_now(); });
}
void job_stop() {
  the_job().if_open([](unit_info_t& r) { r.stop_at = info_now(); });
}
void job_sync() { the_job().sync(); }
// n is added as given, so a negative value lowers the count.
void job_used_incr(int32_t n) {
  the_job().if_open([n](unit_info_t& r) { r.used += n; });
}
void job_pass_incr() {
  the_job().if_open([](unit_info_t& r) { ++r.pass; });
}
void job_fail_incr() {
  the_job().if_open([](unit_info_t& r) { ++r.fail; });
}
void job_device_socket_code(const std::string& device, const std::string& socket, int32_t code) {
  the_job().if_open([&](unit_info_t& r) { info_counter_add_code(r.counter, device, socket, code); });
}
void job_reset() { the_job().reset(); }

Json::Value job_json_by_rowid(int64_t rowid) { return unit_json_by_rowid(job_sql, rowid); }
Json::Value jobs_get(const std::string& from, const std::string& to) { return units_get(job_sql, from, to); }
