// The query routes: the URL parameter lookup, the list's columns, and the routes over
// 127.0.0.1 with their replies, shared entries, debug records and error replies.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/am_routes.h"
#include "api/def_action_api.h"
#include "api/def_query_api.h"
#include "core/debug.h"
#include "core/logging.h"
#include "json_api_fixture.h"

namespace {

// Each row runs the lookup for the name "cell" on a raw query string. The name is compared before
// decoding, so c%65ll does not match, and the first matching pair wins: cell=1&cell=2 gives 1.
// Only the value is decoded. A broken escape such as %2 or %zz makes the whole value absent, and a
// decoded zero byte ends it, so A%00B gives A, while %00 leaves nothing and counts as absent.
TEST(querys_url_param, LooksUpAsTheRoutesDo) {
  // An empty optional differs from one holding an empty text, so the cell= row checks that an
  // empty value is reported as absent and not as "".
  const std::optional<std::string> absent;
  const struct {
    const char* query;
    std::optional<std::string> value;
  } rows[] = {
      {"", absent},
      {"cell=", absent},
      {"cell=A+1", "A 1"},
      {"cell=A%201", "A 1"},
      {"cell=a%2fB", "a/B"},
      {"cell=a%2FB", "a/B"},
      {"cell=1&cell=2", "1"},
      {"x=1&cell=2", "2"},
      {"x&cell=2", "2"},
      {"&&cell=2", "2"},
      {"Cell=1", absent},
      {"c%65ll=1", absent},
      {"cellx&cell=1", absent},
      {"c&cell=1", absent},
      {"cell=A%2", absent},
      {"cell=A%", absent},
      {"cell=A%zz", absent},
      {"cell=A%00B", "A"},
      {"cell=%00", absent},
      {"cell=a=b", "a=b"},
      {"cellx=1", absent},
  };
  for (const auto& r : rows) EXPECT_EQ(querys_url_param(r.query, "cell"), r.value) << r.query;
}

// Walks the columns and the rows in parallel, since index i must name the same query in both, then
// collects the columns into maps and compares those as a whole. A route that is added, dropped or
// changed therefore shows up by name in the failure text.
TEST(def_query_api, ColumnsOfTheRows) {
  const auto& columns = def_query_api_columns();
  const auto& rows = def_query_api_rows();
  // The total is the 54 rows with an entry of their own plus the 9 shared ones listed below;
  // adding a row means adjusting the matching numbers here.
  ASSERT_EQ(columns.size(), 63u);
  std::map<std::string, std::vector<std::string>> params;
  std::map<std::string, std::string> shared;
  int own = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(columns[i].name, rows[i].name);
    EXPECT_EQ(columns[i].line, rows[i].line) << columns[i].name;
    // An entry of "own" is only counted. For "same" the column "other" holds the name of the row
    // whose entry is used, and any other text is kept as it stands, which is how "null" and
    // "action" get into the map.
    if (columns[i].entry == "own") ++own;
    else shared[columns[i].name] = columns[i].entry == "same" ? columns[i].other : columns[i].entry;
    // Rows without parameters stay out of the map, so a query that gains its first parameter
    // appears as an unexpected key.
    if (!columns[i].params.empty()) params[columns[i].name] = columns[i].params;
  }
  EXPECT_EQ(own, 54);
  EXPECT_EQ(shared, (std::map<std::string, std::string>{{"machine_busyp", "bnw_busyp"},
                                                        {"machine_stop", "bnw_stop"},
                                                        {"brave_info", "smoking_info"},
                                                        {"machine_about", "null"},
                                                        {"software_about", "null"},
                                                        {"bnw_info", "action"},
                                                        {"cali_info", "action"},
                                                        {"ever_info", "action"},
                                                        {"smith_info", "action"}}));
  // The parameter names are compared as vectors, so their order counts: start before stop, and io
  // before slot before use.
  const std::vector<std::string> start_stop{"start", "stop"}, when{"when"}, id{"id"}, name{"name"};
  std::map<std::string, std::vector<std::string>> expected = {
      {"cell_pos", {"cell"}},           {"nozzle_offset", {"nozzle"}},   {"nozzle_used", {"nozzle"}},
      {"nozzle_use", {"nozzle", "use"}}, {"io_used", {"io"}},             {"io_use", {"io", "use"}},
      {"slot_used", {"io", "slot"}},    {"slot_is_bad", {"io", "slot"}}, {"slot_use", {"io", "slot", "use"}},
      {"slot_mark_bad", {"io", "slot", "bad"}},
  };
  for (const char* n : {"option", "device_status", "device_opinfo", "device_conf", "device_hwinfo", "device_used",
                        "device_info"})
    expected[n] = name;
  for (const char* n : {"statistics_job_info", "statistics_session_info", "statistics_project_info"}) expected[n] = id;
  for (const char* n : {"statistics_year", "statistics_month", "statistics_week", "statistics_day", "statistics_shift",
                        "statistics_hour"})
    expected[n] = when;
  for (const char* n : {"machine_errors", "statistics_years", "statistics_months", "statistics_weeks", "statistics_days",
                        "statistics_shifts", "statistics_hours", "statistics_jobs", "statistics_sessions",
                        "statistics_projects"})
    expected[n] = start_stop;
  EXPECT_EQ(params, expected);
}

class querys_routes : public json_api_test::json_api {
 protected:
  void SetUp() override { start(); }
  // One test raises the log filter to info. Resetting it here, not at the end of that test, also
  // covers a test that an ASSERT leaves early.
  void TearDown() override { log_set_filter(klog::trace); }
  api_test::http_reply query(const std::string& target) {
    return api_test::http_request(port, "GET", std::string(am_query_prefix) + target);
  }
  // Uses EXPECT because ASSERT needs a function returning void; after a bad status the body is
  // still returned and the caller's comparison runs too.
  std::string body(const std::string& target) {
    const auto r = query(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.body;
  }
};

// The direct call gives the reference text, and its rows are in the database before the requests
// read them, so the row ids in the replies agree as well.
TEST_F(querys_routes, ParametersReachTheQueryInTheRowsOrder) {
  const std::string expected = api_query_statistics_days(std::string("2024-01-01 00:00:00"), std::string("2024-01-04 00:00:00"));
  EXPECT_EQ(body("/statistics_days?start=2024-01-01+00:00:00&stop=2024-01-04+00:00:00"), expected);
  // Here stop comes first in the URL and the spaces are written as %20. Passing values by their
  // place in the URL would hand over a start after the stop, and the list would come back empty.
  EXPECT_EQ(body("/statistics_days?stop=2024-01-04%2000:00:00&start=2024-01-01%2000:00:00"), expected);
  // The stop is exclusive: from January 1 to January 4 gives the 1st, 2nd and 3rd.
  EXPECT_EQ(parse_json(expected)["payload"].size(), 3u);
}

TEST_F(querys_routes, SharedEntriesAnswerTheSameBytes) {
  const std::string null_reply = R"({"ack":0,"payload":null})";
  EXPECT_EQ(body("/machine_about"), null_reply);
  EXPECT_EQ(body("/software_about"), null_reply);
  EXPECT_EQ(body("/brave_info"), null_reply);
  EXPECT_EQ(body("/smoking_info"), null_reply);
  EXPECT_EQ(body("/machine_busyp"), body("/bnw_busyp"));
  EXPECT_EQ(body("/machine_stop"), body("/bnw_stop"));
  EXPECT_EQ(body("/machine_stop"), R"({"ack":0,"payload":false})");
  // A POST finds no handler on a query path.
  EXPECT_NE(api_test::http_request(port, "POST", std::string(am_query_prefix) + "/bnw_busyp").status, 200);
}

// The parked run lasts until the end of the test, so all four requests meet a busy machine. The
// query must give the same text as a direct call of the action's entry, both before and after the
// refused POST.
TEST_F(querys_routes, TheInfoQueryAnswersAsTheActionEntryWhileTheMachineIsBusy) {
  json_api_test::parked_run run;
  EXPECT_EQ(body("/bnw_busyp"), R"({"ack":0,"payload":true})");
  EXPECT_EQ(body("/bnw_info"), api_action_bnw_info());
  // The action of the same name refuses while the query answers.
  const auto refused = api_test::http_request(port, "POST", std::string(am_action_prefix) + "/bnw_info");
  EXPECT_EQ(refused.status, 501);
  EXPECT_EQ(refused.body, R"({"code":1,"error":{"info":"Machine is busy."}})");
  EXPECT_EQ(body("/bnw_info"), api_action_bnw_info());
}

// Sends a hand-written request so that the headers in the debug record are known exactly, then
// checks the record up to the time used, and the time itself only for being digits.
TEST_F(querys_routes, OneDebugRecordWithTheRowsLineAndTheTimeUsed) {
  const std::string target = std::string(am_query_prefix) + "/statistics_days?start=2024-01-01+00:00:00&stop=2024-01-02+00:00:00";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  log.clear();
  const raw_reply reply = exchange_one(request);
  ASSERT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  // The record names the headers in lower case with connection before host, although the request
  // sends Host first. The URL is recorded without its query string, which has a line of its own.
  const std::string head = "\"def_query_api\":24 - " + as_one_line("\n" +
                           as_quoted("Method: get\nQS: start=2024-01-01+00:00:00&stop=2024-01-02+00:00:00\nUrl: " +
                                        std::string(am_query_prefix) + "/statistics_days\nconnection: close\nhost: h\n") +
                           "\n" + as_quoted(reply.body) + "\n\nServer used ");
  std::vector<std::string> found;
  for (const auto& m : log.messages())
    if (m.find("Server used ") != std::string::npos) found.push_back(m);
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(log.messages());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the ASSERT protects the substr below, which relies on that prefix.
  ASSERT_EQ(found[0].rfind(head, 0), 0u) << found[0];
  const std::string ms = found[0].substr(head.size());
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;

  log.clear();
  body("/machine_busyp");
  EXPECT_TRUE(log.contains("\"def_query_api\":18 - \\n")) << testing::PrintToString(log.messages());

  // Debug filtered out: the same reply, no record.
  log_set_filter(klog::info);
  log.clear();
  EXPECT_EQ(exchange_one(request).body, reply.body);
  EXPECT_FALSE(log.contains("Server used "));
}

TEST_F(querys_routes, AFailingQueryIsAnsweredByTheWrapperWithoutATimeRecord) {
  api_test::ws_client watcher(port);
  ASSERT_TRUE(watcher.connected());
  // The watcher must be known to receive broadcasts before the query fails, otherwise the error
  // could be sent before it listens and the wait below would miss it.
  ASSERT_TRUE(hears_broadcast(watcher));
  log.clear();
  // A date without a time is refused by the range query with the program's own error, which is
  // sent to the caller and also to the connected watcher.
  const auto r = query("/statistics_days?start=2024-01-05");
  EXPECT_EQ(r.status, 501);
  const std::string error = R"({"code":1,"error":{"info":"invalid time string."}})";
  EXPECT_EQ(r.body, error);
  EXPECT_TRUE(watcher.receive_until(error));
  EXPECT_FALSE(log.contains("Server used "));
  // A standard exception: its text under "info".
  const auto s = query("/statistics_day?when=2024-01-05");
  EXPECT_EQ(s.status, 501);
  EXPECT_EQ(s.body, R"({"error":"error","info":"invalid string position"})");
}

}  // namespace
