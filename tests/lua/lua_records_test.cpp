// Scripts on the point, the quantity, the three production records and the working paths:
// construction rules, field kinds, record values as copies with a quantity view that outlives
// its record, and the record operations against the records database.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "config/settings.h"
#include "config/settings_db.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "lua/lua_records.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"
#include "records/records_test_util.h"
#include "support/log_capture.h"
#include "support/lua_checks.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"

using namespace lua_test;

namespace {

using records_test::query_one;

// Scripts here create and change the current project, session and job, and the tests compare what
// the scripts read back with rows in the records database. The current records live outside the
// Lua state, so closing the state does not clear them. Setup opens the databases and installs the
// registrations before lua_init() runs them.
class lua_records_test : public testing::Test {
 protected:
  test_home home;
  void SetUp() override {
    paths_setup();
    db_settings_init();
    db_s_init();
    lua_records_install();
    lua_init();
    load_checks();
  }
  void TearDown() override {
    lua_uninit();
    // Drops the current records so that the next test starts with none, which the test of absent
    // records depends on.
    project_reset();
    session_reset();
    job_reset();
    db_s_uninit();
    db_settings_close();
  }
};

}  // namespace

TEST_F(lua_records_test, values_and_construction_rules) {
  // Scripts get a point from new_point(); the types themselves refuse both .new and a direct call.
  // Calling p.get_x with a dot passes 5 as the object, which reaches the check of argument 1.
  check(R"lua(
    local p = new_point(1, 2, 3)
    expect_eq(p:get_y(), 2)
    p:set_z(7.5)
    expect_eq(p:get_z(), 7.5)
    local non = "sol: cannot call this constructor (tagged as non-constructible)"
    expect_error(non, Point.new)
    expect_error(non, Point)
    expect_error(non, quantity.new)
    expect_error(non, job_info_t.new)
    expect_error(non, project_info_t)
    expect_error(non, session_info_t.new)
    expect_error("bad argument #1 (Point expected, got number)", p.get_x, 5)
  )lua");
}

TEST_F(lua_records_test, record_copy_fields_and_quantity_view) {
  // Makes the current job from C++, with quantity 10 and ctrl 1 as the values the script starts
  // from.
  job_new(json_parse_or_null(R"({"name":"J","info":{},"qty":{"qty":10,"ctrl":1}})"));
  // The field j.qty is a view into j, so writing j.qty.qty changes j itself. The two numbers
  // convert differently: qty rounds 2.5 to 3, while ctrl turns 2.5, a table or "x" into 0 and
  // takes "2" and 2.0 as 2. Each this_job_info() call gives a separate copy, so pass = 99 does not
  // reach the current job.
  check(R"lua(
    local j = this_job_info()
    expect_eq(j.name, "J")
    expect_eq(j.qty.qty, 10)
    expect_eq(j.qty.ctrl, 1)
    j.qty.qty = 2.5
    expect_eq(j.qty.qty, 3, "qty rounds half away from zero")
    for _, c in ipairs({{2.5, 0}, {"2", 2}, {2.0, 2}, {{}, 0}, {"x", 0}}) do
      j.qty.ctrl = c[1]
      expect_eq(j.qty.ctrl, c[2], "ctrl from " .. tostring(c[1]))
    end
    j.pass = 99
    expect_eq(j.pass, 99)
    expect_eq(this_job_info().pass, 0, "a record value is a copy")
    j.name = 12
    expect_eq(j.name, "12")
    j.name = {}
    expect_eq(j.name, "")
    -- assigning a quantity copies its value; another kind raises
    local other = this_job_info()
    other.qty = j.qty
    expect_eq(other.qty.qty, 3)
    j.qty.qty = 8
    expect_eq(other.qty.qty, 3, "copied, not shared")
    expect_error("bad argument #2 (quantity expected, got number)", function() other.qty = 5 end)
    expect_error("bad argument #2 (quantity expected, got job_info_t)", function() other.qty = j end)
  )lua");
  // A view kept after its record went away still reads the record's quantity.
  check(R"lua(
    q = this_job_info().qty
    collectgarbage(); collectgarbage()
    expect_eq(q.qty, 10)
    q.qty = 4
    expect_eq(q.qty, 4)
  )lua");
}

TEST_F(lua_records_test, absent_records_and_open_without_key) {
  // Without a current record the readers answer nil, and the project operations do nothing rather
  // than raise. With no stored key project_open() also answers nil.
  check(R"lua(
    expect_eq(this_job_info(), nil)
    expect_eq(this_project_info(), nil)
    expect_eq(this_session_info(), nil)
    expect_eq(project_open(), nil)
    project_pass_incr(); project_start(); project_sync()
    project_device_socket_code("A1", "M1", 0)
    expect_eq(this_project_info(), nil)
  )lua");
  // Shows that none of those calls quietly inserted a project row.
  EXPECT_EQ(query_one("SELECT count(*) FROM project9"), "0");
}

TEST_F(lua_records_test, project_new_json_text_and_its_errors) {
  // Has to exist before the script runs, since the reason for the failed creation is logged during
  // it.
  log_capture log;
  // A creation that fails for want of a name also leaves no current project, even though one was
  // open before. The stored key survives the failures, so the last project_open() returns the
  // first id. A number is refused as JSON text instead of being converted.
  check(R"lua(
    local id = project_new('{"name":"P","info":{},"qty":5}')
    expect_eq(math.type(id), "integer")
    expect_eq(this_project_info().name, "P")
    expect_eq(this_project_info().rowid, id)
    project_id = id
    expect_error("caught (...) exception", project_new, '{"info":{},"qty":5}')
    expect_eq(this_project_info(), nil)
    expect_error("bad argument #1 (JSON text expected, got table)", project_new, {name = "P"})
    expect_error("bad argument #1 (JSON text expected, got no value)", job_new)
    expect_error("bad argument #1 (JSON text expected, got number)", session_new, 5)
    local ok, message = pcall(project_new, "x")
    expect_eq(ok, false)
    expect_eq(type(message), "string")
    expect_eq(message ~= "", true)
    -- open again through the stored key
    expect_eq(project_open(), project_id)
  )lua");
  // The script sees just the general exception text; the reason is in the log.
  EXPECT_TRUE(log.contains("Need name to create project!"));
  // The fallback of -1 would show a key that was never stored.
  EXPECT_EQ(settings_get_int("last_project_id", -1), std::stoll(eval("project_id")));
  // The reader's own message for text that is not JSON.
  Json::Value unused;
  std::string errors;
  // The same bad text goes straight to the parser, whose message is the expected value below.
  // Parsing has to fail, or errors would hold nothing to compare.
  ASSERT_FALSE(json_parse("x", unused, &errors));
  run("ok_x, msg_x = pcall(project_new, 'x')");
  // Equality rules out a script position or prefix added to the parser's message.
  EXPECT_EQ(eval("msg_x"), errors);
}

TEST_F(lua_records_test, operations_reach_the_current_record) {
  // The project row is checked after project_sync(), so the changes come before it. Both used
  // counters round 2.5 up to 3. The start time is compared with zero alone, because it depends on
  // the clock.
  check(R"lua(
    local id = project_new('{"name":"P","info":{},"qty":5}')
    project_start()
    project_pass_incr(); project_pass_incr(); project_fail_incr()
    project_used_incr(2.5)
    project_device_socket_code("A1", "M1", 0)
    project_sync()
    local p = this_project_info()
    expect_eq(p.pass, 2); expect_eq(p.fail, 1); expect_eq(p.used, 3)
    expect_eq(p.start_at > 0, true)
    session_new('{"name":"S","info":{},"qty":1}')
    session_used_incr(2.5)
    expect_eq(this_session_info().used, 3)
  )lua");
  EXPECT_EQ(query_one("SELECT pass || ' ' || fail || ' ' || used FROM project9"), "2 1 3");
  const std::string counter = query_one("SELECT counter FROM project9");
  // Searches the text for the two names without fixing its layout. The script passes "A1" but
  // never "any", so the operation adds that entry itself.
  EXPECT_NE(counter.find("A1"), std::string::npos) << counter;
  EXPECT_NE(counter.find("any"), std::string::npos) << counter;
  // reset drops the current project without writing it
  check(R"lua(
    project_pass_incr()
    project_reset()
    expect_eq(this_project_info(), nil)
  )lua");
  // The count had gone from 2 to 3 in memory; the reset discarded that, and the row keeps the 2
  // from the earlier sync.
  EXPECT_EQ(query_one("SELECT pass FROM project9"), "2");
}

TEST_F(lua_records_test, paths_as_text) {
  check(R"lua(
    expect_eq(path_inst(), path_system())
    expect_eq(type(path_work()), "string")
    expect_eq(JSON.decode(paths_info()) ~= nil, true)
  )lua");
  // The script functions bear the names of the C++ ones and must give the same folders as plain
  // strings.
  EXPECT_EQ(eval("path_work()"), path_work().string());
  EXPECT_EQ(eval("path_temp()"), path_temp().string());
  EXPECT_EQ(eval("path_output()"), path_output().string());
  EXPECT_EQ(eval("path_bin()"), path_bin().string());
  EXPECT_EQ(eval("path_lib()"), path_lib().string());
}

TEST_F(lua_records_test, paths_setup_reports_an_uncreatable_folder) {
  // getenv() returns null for an unset variable, and a std::string must not be built from null,
  // hence the empty text in that case.
  const std::string data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  // A plain file cannot have folders below it, so creating a data home under it fails whatever the
  // user's permissions are.
  const auto blocker = home.root() / "plain_file";
  { std::FILE* f = std::fopen(blocker.string().c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
  home.env().set("XDG_DATA_HOME", (blocker / "below").string());
  check(R"lua(expect_error("I cannot create this basic path.", paths_setup))lua");
  // Puts the data home back before the paths are set up again, so that TearDown works with usable
  // folders.
  home.env().set("XDG_DATA_HOME", data_home);
  paths_setup();
}
