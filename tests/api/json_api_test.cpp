// The "other" routes over HTTP: the route list, which methods reach which path, the records,
// the configuration, the identity, the snapshot and the null stub.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/machine_info.h"
#include "json_api_fixture.h"
#include "options/options_json.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"

using namespace json_api_test;

namespace {

class JsonApi : public json_api {
 protected:
  void SetUp() override { start(); }
};

// The name goes into the JSON text as it stands, so it must hold nothing that needs escaping, such
// as a quote.
void open_project(const std::string& name = "P") {
  project_new(parse_json(R"({"name":")" + name + R"(","info":{},"qty":100})"));
}
void open_job() { job_new(parse_json(R"({"name":"J","info":{"lot":"7"},"qty":5})")); }

}  // namespace

TEST_F(JsonApi, RouteListHoldsTheWholeMapInByteOrder) {
  const auto r = get("/list/all/apis");
  ASSERT_EQ(r.status, 200);
  const Json::Value list = parse_json(r.body);
  ASSERT_TRUE(list.isArray());
  // This check ends the test on failure, since entries up to 291 are read by index below. A route
  // added or dropped changes both numbers: 292 entries have 291 as their last index.
  ASSERT_EQ(list.size(), 292u);
  EXPECT_EQ(json_compact(list[0]), R"({"url":"/api/v3/json/action/air_is_ready"})");
  EXPECT_EQ(json_compact(list[291]), R"({"method":"GET","url":"/api/v3/json/query/statistics_years"})");
  std::vector<std::string> texts;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    texts.push_back(json_compact(list[i]));
    // Strictly less, so a url listed twice fails as well as one out of order.
    if (i > 0) EXPECT_LT(list[i - 1]["url"].asString(), list[i]["url"].asString());
  }
  // Whole entries are compared as text, so an entry given here with only a url does not match one
  // that also carries a method.
  auto holds = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
  EXPECT_TRUE(holds(R"({"method":"GET","url":"/api/v3/json/other/list/all/apis"})"));
  EXPECT_TRUE(holds(R"({"url":"/api/v3/json/other/"})"));
  EXPECT_TRUE(holds(R"({"method":"GET","url":"/api/v3/json/other/options"})"));
  EXPECT_TRUE(holds(R"({"url":"/api/v3/json/other/options_s"})"));
  // The same text again: the list is made once per start.
  EXPECT_EQ(get("/list/all/apis").body, r.body);
}

// Two different answers are pinned: GET on the root gets a JSON body with code 404, while POST on
// a path that serves GET gets a 404 with the reason File Not Found, not a 405.
TEST_F(JsonApi, MethodsAPathDoesNotServeGetTheServersNotFound) {
  const auto get_root = get("/");
  EXPECT_EQ(get_root.status, 404);
  EXPECT_EQ(get_root.body, R"({"code":404,"msg":"Not Found!"})");
  for (const std::string path : {"/b", "/c", "/configs"}) {
    SCOPED_TRACE(path);
    const auto r = api_test::http_request(port, "POST", other(path), "{}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "File Not Found");
  }
}

TEST_F(JsonApi, NullStubsAnswerNullWithoutARecord) {
  for (const std::string path : {"/source", "/sink"}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + path);
      log.clear();
      const auto r = api_test::http_request(port, method, other(path) + "?x=1", R"({"a":1})", json_type);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "null");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_FALSE(log.contains(other(path)));
    }
  }
}

// The routes do not answer by their names: /project/conf gives the job, and null when there is
// none even though a project is open; /session/conf gives the project, and null without one even
// after a session was opened. The rows share one server and its records, so the open step of each
// row puts the state it needs in place.
TEST_F(JsonApi, RecordRoutesAnswerTheJobAndTheProjectAsHostsExpect) {
  struct row {
    const char* what;
    std::function<void()> open;
    std::string path;
    std::function<Json::Value()> expected;
  };
  const std::vector<row> rows = {
      {"job and project: the job", [] { open_project(); open_job(); }, "/job/conf", job_this_json},
      {"job and project: the job again", [] { open_project(); open_job(); }, "/project/conf", job_this_json},
      {"project, no job", [] { open_project(); job_reset(); }, "/project/conf", [] { return Json::Value(); }},
      {"session without project", [] {
         open_project();
         session_new(parse_json(R"({"name":"S","info":{},"qty":10})"));
         project_reset();
       }, "/session/conf", [] { return Json::Value(); }},
      {"project: the project", [] { open_project("Q"); }, "/session/conf", project_this_json},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.open();
    const std::string expected = json_compact(r.expected());
    EXPECT_EQ(get(r.path).body, expected);
    // Neither a query string nor a body changes anything.
    EXPECT_EQ(api_test::http_request(port, "GET", other(r.path) + "?name=x&qty=1", R"({"name":"x"})", json_type).body,
              expected);
    // Built afresh from the records, so it shows that the two requests changed nothing in them.
    EXPECT_EQ(json_compact(r.expected()), expected);
  }
}

TEST_F(JsonApi, ConfigurationIdentityAndSnapshotWithTheirDump) {
  struct row {
    std::string path;
    std::function<std::string()> expected;
  };
  const std::vector<row> rows = {
      {"/configs", [] { return json_compact(conf_to_json()); }},
      {"/machine/info", [] { return machine_info_s(); }},
      {"/options", [] { return json_compact(options_to_json()); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // An empty log at the start of each row ties the records found below to this request.
    log.clear();
    const auto reply = api_test::http_request(port, "GET", other(r.path) + "?q=1");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, r.expected());
    // The dump is logged on one line: the doubled backslash stands for a backslash and an n in the
    // log, not for a line break.
    EXPECT_TRUE(logged(1, "Url: " + other(r.path) + "\\n"));
    EXPECT_TRUE(logged(1, "QS: q=1\\n"));
    EXPECT_TRUE(logged(1, as_one_line("\n" + as_quoted(reply.body) + "\n\n")));
  }
  // asBool() gives false for a missing member too, so the next check is what proves that the field
  // is there and is a real boolean.
  EXPECT_FALSE(parse_json(get("/options").body)["correction_site_mounted"].asBool());
  EXPECT_TRUE(parse_json(get("/options").body)["correction_site_mounted"].isBool());
}
