// The NG count and ratio limits of the session, project and job, in the order the step runs
// them, with the report each logs before it ends the run; and the units per hour.
#include "run/brave_step_limits.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/json_utils.h"
#include "head/head_fixture.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"
#include "run/brave_fixture.h"
#include "support/expect.h"
#include "support/log_capture.h"

namespace {

// Runs the NG limit step over a table of settings and unit counts, catches the end it raises, and
// compares the info, the payload and the single JSON report logged at error level. Each row starts
// with the limits switched off and arms just those it needs, then opens its units through the
// records' own calls. Configuration and open units are global, so the table switches the limits
// off again when it is done. A second test checks the hourly rate directly and then as a job's
// report carries it.
constexpr int kError = 4;

// pass and fail turn into that many single increments, while used is added in one call. It is in
// seconds, as the rate check shows: 40 passed with 120 used gives 1200 an hour.
struct counts {
  int pass = 0;
  int fail = 0;
  int used = 0;
};

// Opens a project, a job and a session under names of their own with these counts; a unit
// given no counts is left without a current record.
void open_units(std::optional<counts> session, std::optional<counts> project, std::optional<counts> job) {
  // The serial keeps growing over all tests of the process, giving P1, J1 and S1, then P2, J2 and
  // S2, so no call reopens a name that an earlier one has filled with counts.
  static int serial = 0;
  ++serial;
  const auto request = [](const std::string& name) {
    Json::Value r = parse_json(R"({"info": {}, "qty": 100})");
    r["name"] = name + std::to_string(serial);
    return r;
  };
  // All three are reset first, because a unit passed as nullopt would otherwise keep the record of
  // the previous call.
  project_reset();
  job_reset();
  session_reset();
  // No counts and zero counts are different cases: nullopt opens no record, while counts{} opens
  // one in which nothing has been judged yet.
  if (project) {
    project_new(request("P"));
    for (int i = 0; i < project->pass; ++i) project_pass_incr();
    for (int i = 0; i < project->fail; ++i) project_fail_incr();
    project_used_incr(project->used);
  }
  if (job) {
    job_new(request("J"));
    for (int i = 0; i < job->pass; ++i) job_pass_incr();
    for (int i = 0; i < job->fail; ++i) job_fail_incr();
    job_used_incr(job->used);
  }
  if (session) {
    session_new(request("S"));
    for (int i = 0; i < session->pass; ++i) session_pass_incr();
    for (int i = 0; i < session->fail; ++i) session_fail_incr();
    session_used_incr(session->used);
  }
}

// Zero switches off a count limit as well as a ratio limit. The minimum of judged chips goes back
// to 20, which the rows rely on when they set only a ratio.
void limits_off() {
  for (auto* count : {&machine_conf.automatic_with_job_ng_check, &machine_conf.automatic_with_project_ng_check,
                      &machine_conf.automatic_with_session_ng_check})
    *count = 0;
  for (auto* ratio : {&machine_conf.automatic_with_job_ng_ratio_check,
                      &machine_conf.automatic_with_project_ng_ratio_check,
                      &machine_conf.automatic_with_session_ng_ratio_check})
    *ratio = 0.0;
  for (auto* valid : {&machine_conf.automatic_with_job_ng_check_valid,
                      &machine_conf.automatic_with_project_ng_check_valid,
                      &machine_conf.automatic_with_session_ng_check_valid})
    *valid = 20;
}


// The JSON objects logged at error level, in order, with the index of each record.
std::vector<std::pair<size_t, Json::Value>> logged_reports(const log_capture& log) {
  std::vector<std::pair<size_t, Json::Value>> out;
  const auto records = log.records();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].severity != kError) continue;
    // Cuts everything up to and including the first " - ", three characters long, so that the text
    // starts at the message itself. A record without that separator is taken whole.
    const auto dash = records[i].message.find(" - ");
    const std::string text = dash == std::string::npos ? records[i].message : records[i].message.substr(dash + 3);
    Json::Value v;
    // Error records that are plain text or do not parse are passed over. The empty test has to
    // come first, since text[0] is read right after it.
    if (!text.empty() && text[0] == '{' && json_parse(text, v)) out.emplace_back(i, v);
  }
  return out;
}

size_t first_record_with(const log_capture& log, const std::string& text) {
  const auto records = log.records();
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].message.find(text) != std::string::npos) return i;
  // Without a match the result is the number of records, one past the last index.
  return records.size();
}

// set is a stored function, so building the table changes nothing; the configuration and the units
// change only when the row's turn comes.
struct limit_row {
  const char* what;
  std::function<void()> set;
  // The "info" of the end; empty: the run goes on.
  std::string message;
  // The report logged before the end (its "uph" aside).
  std::string report = "";
};

}  // namespace

TEST(brave_ng_limits, EachLimitEndsTheRunOnlyPastItsValueWithTheUnitsReport) {
  head_test::head_env env;
  const std::vector<limit_row> rows = {
      {"count 3, three failures", [] {
         // Three failures equal the limit and the run goes on. The fourth, in the next row, is the
         // first one past it.
         machine_conf.automatic_with_job_ng_check = 3;
         open_units(counts{}, counts{}, counts{5, 3, 70});
       }, ""},
      {"count 3, a fourth failure", [] {
         machine_conf.automatic_with_job_ng_check = 3;
         open_units(counts{}, counts{}, counts{5, 4, 70});
       }, "Bad job, NG counted to 4", R"({"fail":4,"pass":5,"qty":{"ctrl":0,"qty":100},"used":70})"},
      {"count 0 is off", [] {
         open_units(counts{0, 50, 0}, counts{0, 50, 0}, counts{0, 50, 0});
       }, ""},
      {"a negative count is off", [] {
         machine_conf.automatic_with_project_ng_check = -1;
         open_units(counts{}, counts{0, 50, 0}, counts{});
       }, ""},
      {"ratio 0.1, nineteen judged all failed", [] {
         // 19 judged is one short of the minimum of 20, so the ratio is not applied although 19 of
         // 19 failed.
         machine_conf.automatic_with_job_ng_ratio_check = 0.1;
         open_units(counts{}, counts{}, counts{0, 19, 0});
       }, ""},
      {"ratio 0.1, twenty judged with three failures", [] {
         // 17 + 3 = 20 judged meets the minimum, and 3 / 20 = 0.15 is past 0.1. The message gives
         // the limit, 10%, and not the 15% measured.
         machine_conf.automatic_with_job_ng_ratio_check = 0.1;
         open_units(counts{}, counts{}, counts{17, 3, 10});
       }, "Bad job, NG Ratio counted to 10%.",
       R"({"fail":3,"pass":17,"qty":{"ctrl":0,"qty":100},"target":0,"used":10,"valid":20})"},
      {"a ratio equal to the limit", [] {
         // 2 of 20 judged is exactly 0.1 and not past the limit. Dividing by the 18 passed would
         // give about 0.111 and end the run, so this row also fixes the divisor.
         machine_conf.automatic_with_session_ng_ratio_check = 0.1;
         open_units(counts{18, 2, 0}, counts{}, counts{});
       }, ""},
      {"ratio 0.07 reads 7", [] {
         // In doubles 0.07 * 100 comes out slightly above 7, and the message must not show that
         // remainder.
         machine_conf.automatic_with_project_ng_ratio_check = 0.07;
         open_units(counts{}, counts{17, 3, 0}, counts{});
       }, "Bad project, NG Ratio counted to 7%.",
       R"({"fail":3,"pass":17,"qty":{"ctrl":0,"qty":100},"target":0,"used":0,"valid":20})"},
      {"ratio 0.125 reads 12.5", [] {
         // 2 + 2 judged just meets the lowered minimum of 4, and 2 / 4 = 0.5 is past 0.125. The
         // percentage keeps its fraction.
         machine_conf.automatic_with_session_ng_ratio_check = 0.125;
         machine_conf.automatic_with_session_ng_check_valid = 4;
         open_units(counts{2, 2, 0}, counts{}, counts{});
       }, "Bad session, NG Ratio counted to 12.5%.",
       R"({"fail":2,"pass":2,"qty":{"ctrl":0,"qty":100},"target":0,"used":0,"valid":4})"},
      {"every limit exceeded: the session count first", [] {
         // All six limits are exceeded, with 6, 7 and 8 failures in session, project and job, so
         // the number in the message tells which unit was asked first.
         machine_conf.automatic_with_job_ng_check = 1;
         machine_conf.automatic_with_project_ng_check = 1;
         machine_conf.automatic_with_session_ng_check = 1;
         machine_conf.automatic_with_job_ng_ratio_check = 0.01;
         machine_conf.automatic_with_project_ng_ratio_check = 0.01;
         machine_conf.automatic_with_session_ng_ratio_check = 0.01;
         open_units(counts{20, 6, 0}, counts{20, 7, 0}, counts{20, 8, 0});
       }, "Bad session, NG counted to 6", R"({"fail":6,"pass":20,"qty":{"ctrl":0,"qty":100},"used":0})"},
      {"no project: its two limits are skipped and the job's run", [] {
         // The project limits are armed with no project open. The job then ends the run, as 1
         // failed of 20 is 0.05 and past 0.01.
         machine_conf.automatic_with_project_ng_check = 1;
         machine_conf.automatic_with_project_ng_ratio_check = 0.01;
         machine_conf.automatic_with_job_ng_ratio_check = 0.01;
         open_units(counts{}, std::nullopt, counts{19, 1, 0});
       }, "Bad job, NG Ratio counted to 1%.",
       R"({"fail":1,"pass":19,"qty":{"ctrl":0,"qty":100},"target":0,"used":0,"valid":20})"},
      {"minimum 0 and a session without a chip", [] {
         // A minimum of 0 is met by a session with nothing judged, where failures over judged
         // would be 0 / 0. The run has to go on.
         machine_conf.automatic_with_session_ng_ratio_check = 0.1;
         machine_conf.automatic_with_session_ng_check_valid = 0;
         open_units(counts{}, counts{}, counts{});
       }, ""},
      {"a negative minimum and a job without a chip", [] {
         machine_conf.automatic_with_job_ng_ratio_check = 0.5;
         machine_conf.automatic_with_job_ng_check_valid = -3;
         open_units(counts{}, counts{}, counts{});
       }, ""},
      {"a ratio limit below the machine epsilon is off", [] {
         // 1e-17 is above zero but below the double epsilon of about 2.2e-16, so it counts as off
         // even with 30 of 30 failed.
         machine_conf.automatic_with_job_ng_ratio_check = 1e-17;
         open_units(counts{}, counts{}, counts{0, 30, 0});
       }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    limits_off();
    row.set();
    // The capture starts after the row has opened its units, so only what the step itself logs is
    // examined.
    log_capture log;
    const raised end = catch_botex(brave_step_ng_limits);
    if (row.message.empty()) {
      EXPECT_FALSE(end.thrown) << end.info;
      EXPECT_TRUE(logged_reports(log).empty());
      continue;
    }
    EXPECT_EQ(end.code, BE_GENERIC);
    EXPECT_EQ(end.info, row.message);
    EXPECT_EQ(json_compact(end.payload), json_compact(botex_info_json(row.message)));
    const auto reports = logged_reports(log);
    ASSERT_EQ(reports.size(), 1u);
    Json::Value report = reports[0].second;
    // The rows state no rate, so only its type is checked here. It is then removed, because the
    // comparison below is of the whole object as text.
    EXPECT_TRUE(report["uph"].isDouble());
    report.removeMember("uph");
    EXPECT_EQ(json_compact(report), row.report);
    EXPECT_LT(reports[0].first, first_record_with(log, "BRAVE ["));
  }
  limits_off();
}

TEST(brave_uph, UnitsPerHourOnlyOnceBothMinimumsAreMet) {
  head_test::head_env env;
  struct uph_case {
    double pass, used, expected;
  };
  // 19 passed is below one minimum and 59 seconds below the other, and either gives 0. 20 in 60
  // seconds meets both exactly: 20 * 3600 / 60 = 1200.
  for (const auto& c : std::vector<uph_case>{{19, 3600, 0.0}, {100, 3600, 100.0}, {100, 59, 0.0}, {20, 60, 1200.0}}) {
    SCOPED_TRACE(testing::Message() << c.pass << ", " << c.used);
    EXPECT_DOUBLE_EQ(brave_uph(c.pass, c.used), c.expected);
  }
  // The report carries it: 40 chips passed in 120 s are 1200 an hour.
  machine_conf.automatic_with_job_ng_check = 1;
  // Two failures are past the job limit of 1, which is what makes the report appear. The job's
  // check is called directly, without the other limits.
  open_units(counts{}, counts{}, counts{40, 2, 120});
  log_capture log;
  EXPECT_TRUE(catch_botex(brave_job_ng_limit).thrown);
  const auto reports = logged_reports(log);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(reports[0].second["uph"].asDouble(), 1200.0);
  machine_conf.automatic_with_job_ng_check = 0;
}
