// The action and query globals of the scripts on a built machine: their names are the routes of
// the two lists, the argument rule and errors as a script sees them, re-registration, the stack.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <lua.hpp>

#include "api/am_reload.h"
#include "api/def_action_api.h"
#include "api/def_query_api.h"
#include "api/lua_api.h"
#include "lua/lua_options.h"
#include "machine_api_fixture.h"
#include "support/lua_checks.h"

using namespace machine_api_test;
using namespace lua_test;

namespace {

std::string api_script(const std::string& name) { return std::string(TEST_SOURCE_DIR) + "/scripts/" + name; }

class lua_api_globals : public built_on_card {
 protected:
  void SetUp() override {
    build();
    lua_api_install();
    lua_options_install();
    lua_init();
    lua_init_api();
    load_checks();
  }
  void TearDown() override {
    am_reload_hook_set(nullptr);
    lua_uninit();
  }

};

}  // namespace

TEST_F(lua_api_globals, one_global_per_row_of_each_list_and_none_before_the_api_step) {
  std::set<std::string> actions;
  for (const def_action_columns& row : def_action_api_columns())
    if (row.has_columns) actions.insert("action_" + row.name);
  std::set<std::string> queries;
  for (const def_query_columns& row : def_query_api_columns()) queries.insert("query_" + row.name);
  EXPECT_EQ(actions.size(), 82u);
  EXPECT_EQ(queries.size(), 62u);
  EXPECT_TRUE(actions.count("action_head_probe"));
  EXPECT_EQ(globals_with("action_"), actions);
  EXPECT_EQ(globals_with("query_"), queries);

  lua_uninit();
  lua_init();
  EXPECT_TRUE(globals_with("action_").empty());
  EXPECT_TRUE(globals_with("query_").empty());
  EXPECT_TRUE(globals_with("option_").empty());
}

TEST_F(lua_api_globals, arguments_results_and_errors_as_a_script_sees_them) {
  lua_slurp(api_script("api_globals.lua"));
}

TEST_F(lua_api_globals, any_value_in_any_position_of_every_query_gives_a_string_or_an_error) {
  lua_slurp(api_script("query_sweep.lua"));
  run("expect_eq(type(option_io_tray_rows_get()), 'string')");
}

TEST_F(lua_api_globals, a_failing_call_inside_a_hook_fails_the_hook_and_the_next_call_works) {
  run("function parcel_triage(code, n) if code == 7 then action_head_zto(12.5) end return 2 end");
  try {
    lua_parcel_triage(7, 3);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "lua: error: caught (...) exception");
  }
  EXPECT_EQ(lua_parcel_triage(1, 3), 2);
}

TEST_F(lua_api_globals, the_api_step_again_restores_replaced_globals_and_keeps_the_scripts_own) {
  run("action_smoking_info = 5 option_z_limit_tray_get = nil function parcel_triage() return 4 end");
  lua_init_api();
  EXPECT_EQ(type_of("action_smoking_info"), "function");
  EXPECT_EQ(type_of("option_z_limit_tray_get"), "function");
  EXPECT_EQ(lua_parcel_triage(1, 3), 4);
}

TEST_F(lua_api_globals, a_reload_asked_by_a_script_sets_the_globals_anew_during_its_own_call) {
  am_reload_hook_set([] { lua_init_api(); });
  run("action_smoking_info = 5\n"
      "reload_result = action_machine_reload()\n"
      "expect_eq(type(action_smoking_info), 'function')\n"
      "expect_eq(type(reload_result), 'string')");
}

TEST_F(lua_api_globals, registrations_and_calls_from_cpp_leave_the_stack_as_it_was) {
  lua_State* L = lua_state();
  const int top = lua_gettop(L);
  lua_register_queries(L);
  EXPECT_EQ(lua_gettop(L), top);
  lua_register_actions(L);
  EXPECT_EQ(lua_gettop(L), top);
  for (const char* name : {"query_machine_semaphore", "query_statistics_job_info", "action_smoking_info"}) {
    lua_getglobal(L, name);
    lua_pushstring(L, "x");
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top) << name;
  }
}
