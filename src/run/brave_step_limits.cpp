/*
 * Two generic checks, count_limit and ratio_limit, do the work for every unit; an ng_unit entry
 * supplies the getter, the settings and the message texts, so the six public checks differ only in
 * the entry and the check they use. A check reads its settings first and the open unit second, and
 * builds the JSON report only once the limit is broken, to log it just before the throw. Since a
 * throw leaves brave_step_ng_limits at once, its call order decides which breach is reported when
 * several hold.
 */
#include "run/brave_step_limits.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "records/job.h"
#include "records/project.h"
#include "records/quantity.h"
#include "records/session.h"

namespace {

// One production unit as the limits see it: how to take it, its three keys, its two messages.
struct ng_unit {
  std::function<std::optional<unit_info_t>()> current;
  // The settings are held as functions because an entry is a static built once: each check asks
  // the configuration again instead of keeping the first value.
  std::function<int64_t()> count_limit;
  std::function<double()> ratio_limit;
  std::function<int64_t()> ratio_valid;
  const char* count_message;
  const char* ratio_message;
};

template <class Getter>
std::function<std::optional<unit_info_t>()> as_unit(Getter getter) {
  return [getter]() -> std::optional<unit_info_t> {
    auto unit = getter();
    if (!unit) return std::nullopt;
    // Copies out just the unit_info_t part, so three different getters fit one signature and the
    // check works on one unchanging set of figures.
    return static_cast<const unit_info_t&>(*unit);
  };
}

const ng_unit& session_unit() {
  static const ng_unit u{as_unit(&session_current),
                         [] { return static_cast<int64_t>(conf_automatic_with_session_ng_check()); },
                         [] { return conf_automatic_with_session_ng_ratio_check(); },
                         [] { return static_cast<int64_t>(conf_automatic_with_session_ng_check_valid()); },
                         "Bad session, NG counted to {1}",
                         "Bad session, NG Ratio counted to {1}%."};
  return u;
}

const ng_unit& project_unit() {
  static const ng_unit u{as_unit(&project_current),
                         [] { return static_cast<int64_t>(conf_automatic_with_project_ng_check()); },
                         [] { return conf_automatic_with_project_ng_ratio_check(); },
                         [] { return static_cast<int64_t>(conf_automatic_with_project_ng_check_valid()); },
                         "Bad project, NG counted to {1}",
                         "Bad project, NG Ratio counted to {1}%."};
  return u;
}

const ng_unit& job_unit() {
  static const ng_unit u{as_unit(&job_current),
                         [] { return static_cast<int64_t>(conf_automatic_with_job_ng_check()); },
                         [] { return conf_automatic_with_job_ng_ratio_check(); },
                         [] { return static_cast<int64_t>(conf_automatic_with_job_ng_check_valid()); },
                         "Bad job, NG counted to {1}",
                         "Bad job, NG Ratio counted to {1}%."};
  return u;
}

Json::Value unit_report(const unit_info_t& unit) {
  Json::Value report(Json::objectValue);
  report["fail"] = static_cast<Json::Int64>(unit.fail);
  report["pass"] = static_cast<Json::Int64>(unit.pass);
  report["used"] = static_cast<Json::Int64>(unit.used);
  report["uph"] = brave_uph(static_cast<double>(unit.pass), static_cast<double>(unit.used));
  report["qty"] = quantity_to_json(unit.qty);
  return report;
}

void count_limit(const ng_unit& kind) {
  const int64_t limit = kind.count_limit();
  // Zero or a negative limit switches the check off before the unit is even fetched.
  if (limit <= 0) return;
  const auto unit = kind.current();
  if (!unit) return;
  // The limit itself is still allowed: with a limit of 5, the fifth failure passes and the sixth
  // ends the run.
  if (unit->fail <= limit) return;
  BOT_LOG(error) << json_compact(unit_report(*unit));
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text(kind.count_message, unit->fail)));
}

void ratio_limit(const ng_unit& kind) {
  const double limit = kind.ratio_limit();
  const int64_t valid = kind.ratio_valid();
  // A limit that is no number is off as well.
  if (!(limit > DBL_EPSILON)) return;
  const auto unit = kind.current();
  if (!unit) return;
  // Only judged chips form the total, and the minimum is inclusive: with ratio_valid 50, a total
  // of 49 is ignored and 50 is tested.
  const int64_t total = unit->pass + unit->fail;
  // A unit without a judged chip has no share of failures, whatever the minimum.
  if (total <= 0 || total < valid) return;
  // The limit is a fraction, not a percentage: 4 failures among 100 judged chips give 0.04, which
  // breaks a limit of 0.03, while 3 give 0.03 and pass.
  const double ratio = static_cast<double>(unit->fail) / static_cast<double>(total);
  if (ratio <= limit) return;
  Json::Value report = unit_report(*unit);
  // The ratio is at most 1 here, so the limit below it truncates to 0 and never overflows.
  report["target"] = static_cast<Json::Int64>(std::trunc(limit));
  report["valid"] = static_cast<Json::Int64>(valid);
  BOT_LOG(error) << json_compact(report);
  // The text carries the limit as a percentage, 0.03 becoming 3; the measured share follows from
  // fail and pass in the report logged above.
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text(kind.ratio_message, limit * 100)));
}

}  // namespace

void brave_session_ng_limit() { count_limit(session_unit()); }
void brave_project_ng_limit() { count_limit(project_unit()); }
void brave_job_ng_limit() { count_limit(job_unit()); }
void brave_session_ng_ratio_limit() { ratio_limit(session_unit()); }
void brave_project_ng_ratio_limit() { ratio_limit(project_unit()); }
void brave_job_ng_ratio_limit() { ratio_limit(job_unit()); }

double brave_uph(double pass, double used) {
  // Either minimum unmet gives 0. Otherwise 120 passed chips in 1800 seconds give 120 * 3600 /
  // 1800 = 240. A configured minimum above 0 seconds is also what keeps used = 0 away from the
  // division.
  if (pass < static_cast<double>(conf_uph_minimal_pass()) || used < static_cast<double>(conf_uph_minimal_used()))
    return 0.0;
  return pass * 3600.0 / used;
}

void brave_step_ng_limits() {
  brave_session_ng_limit();
  brave_project_ng_limit();
  brave_job_ng_limit();
  brave_session_ng_ratio_limit();
  brave_project_ng_ratio_limit();
  brave_job_ng_ratio_limit();
}
