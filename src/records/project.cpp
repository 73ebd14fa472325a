/*
 * Binds the shared unit code to projects: the calls below hand either the project SQL or the one
 * current-project object to generic unit functions. Calls that take a rowid, name or period go to
 * the stored rows through project_sql; the rest go to the_project(), the process-wide state that a
 * run counts into. Copies leaving either path pass through as_project to get the project type. The
 * production writer joins the two, copying the record with project_current and later storing that
 * copy with project_update.
 */
#include "records/project.h"

#include "records/record_signals.h"
#include "records/unit_current.h"

boost::signals2::signal<void()> sig_new_project;

namespace {

// Fills unit_family by position, so the order of these entries must follow its declaration. The
// closing callback turns the family's notification into sig_new_project.
const unit_family& family() {
  static const unit_family f{project_sql,
                             "Need name to create project!",
                             "Need info to create project!",
                             "Need quantity to create project!",
                             "No project with this id!",
                             "last_project_id",
                             "project_open",
                             false,
                             [] { sig_new_project(); }};
  return f;
}

// Built on first use. The constructor argument calls family() first, so that static is complete
// before the unit exists and is destroyed after it.
unit_current& the_project() {
  static unit_current c(family());
  return c;
}

// Moves the generic record into the project type; an empty optional stays empty.
std::optional<project_info_t> as_project(std::optional<unit_info_t> u) {
  if (!u) return std::nullopt;
  return project_info_t{std::move(*u)};
}

}  // namespace

std::optional<int64_t> project_rowid_by_name(const std::string& name) { return unit_rowid_by_name(project_sql, name); }
std::optional<project_info_t> project_load(int64_t rowid) { return as_project(unit_load(project_sql, rowid)); }
void project_insert(const project_info_t& r) { unit_insert(project_sql, r); }
void project_update(const project_info_t& r) { unit_update(project_sql, r); }
std::vector<int64_t> project_rowids_between(const std::string& from, const std::string& to) {
  return unit_rowids_between(project_sql, from, to);
}

int64_t project_new(const Json::Value& request) { return the_project().create(request); }
std::optional<int64_t> project_open() { return the_project().open(); }
std::optional<project_info_t> project_current() { return as_project(the_project().current()); }
std::optional<unit_tally> project_current_tally() { return the_project().read(tally_of); }
std::optional<Json::Value> project_current_info() {
  return the_project().read([](const unit_info_t& r) { return r.info; });
}
// The lambda's constant true only marks that it ran: read then yields a filled optional, and
// has_value() turns that into the result.
bool project_current_info_with(const std::function<void(const Json::Value&)>& fn) {
  return the_project()
      .read([&fn](const unit_info_t& r) {
        fn(r.info);
        return true;
      })
      .has_value();
}
Json::Value project_this_json() { return the_project().this_json(); }
void project_start() {
  the_project().if_open([](unit_info_t& r) { r.start_at = info_now(); });
}
void project_stop() {
  the_project().if_open([](unit_info_t& r) { r.stop_at = info_now(); });
}
void project_sync() { the_project().sync(); }
void project_used_incr(int32_t n) {
  the_project().if_open([n](unit_info_t& r) { r.used += n; });
}
void project_pass_incr() {
  the_project().if_open([](unit_info_t& r) { ++r.pass; });
}
void project_fail_incr() {
  the_project().if_open([](unit_info_t& r) { ++r.fail; });
}
void project_device_socket_code(const std::string& device, const std::string& socket, int32_t code) {
  the_project().if_open([&](unit_info_t& r) { info_counter_add_code(r.counter, device, socket, code); });
}
void project_reset() { the_project().reset(); }

Json::Value project_json_by_rowid(int64_t rowid) { return unit_json_by_rowid(project_sql, rowid); }
Json::Value projects_get(const std::string& from, const std::string& to) { return units_get(project_sql, from, to); }
