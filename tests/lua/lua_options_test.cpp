// The option globals of the scripts, over the settings store alone: their names come from the
// catalogue, their conversions and refusals, the change signal, the stack.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <lua.hpp>

#include "config/settings_db.h"
#include "core/paths.h"
#include "lua/lua_options.h"
#include "options/options.h"
#include "options/options_catalogue.h"
#include "options/options_signal.h"
#include "records/db_s.h"
#include "support/lua_checks.h"
#include "support/test_env.h"

using namespace lua_test;

namespace {

std::string option_script(const std::string& name) { return std::string(TEST_SOURCE_DIR) + "/scripts/" + name; }

// The fixture brings up a Lua state whose option_ globals call into the options code over a
// temporary settings store, while a recorder keeps what the change signal announces. Tests drive
// the globals from script text or from C++, then compare the stored text, the recorded changes or
// the stack. The globals appear with lua_init_api(), not with lua_init(), so both calls are needed
// after the install.
class lua_options_test : public testing::Test {
 protected:
  test_home home{"tq05a"};
  std::vector<std::vector<std::string>> changes;
  boost::signals2::scoped_connection recorder;

  void SetUp() override {
    paths_setup();
    db_settings_init();
    lua_options_install();
    lua_init();
    lua_init_api();
    load_checks();
    // Connected last, so signals sent during the setup stay out of the record. One emission
    // appends one entry holding its whole list of names, so changes.size() counts signals, not
    // names.
    recorder = options_changed.connect([this](const std::vector<std::string>& names) { changes.push_back(names); });
  }
  void TearDown() override {
    // Cut before the shutdown, so nothing signalled while closing reaches the record.
    recorder.disconnect();
    lua_uninit();
    db_s_uninit();
    db_settings_close();
  }

};

}  // namespace

TEST_F(lua_options_test, a_get_and_a_set_for_each_served_option_and_none_for_the_others) {
  std::set<std::string> expected;
  for (const option_desc* row : options_route_order()) {
    expected.insert(std::string("option_") + row->name + "_get");
    expected.insert(std::string("option_") + row->name + "_set");
  }
  // The set merges equal names, so a row listed twice in the route order shows up here as a size
  // below two per row.
  EXPECT_EQ(expected.size(), 2 * options_route_order().size());
  // Compares the whole set, so an extra option_ global fails as surely as a missing one.
  EXPECT_EQ(globals_with("option_"), expected);
  for (const option_desc& row : options_table) {
    // Rows with has_set_s are left out here; the other rows of the table must have neither global.
    if (row.has_set_s) continue;
    EXPECT_EQ(type_of(std::string("option_") + row.name + "_get"), "nil") << row.name;
    EXPECT_EQ(type_of(std::string("option_") + row.name + "_set"), "nil") << row.name;
  }
}

TEST_F(lua_options_test, none_exists_before_the_api_step) {
  // SetUp has already run the API step, so the state is replaced by one that has seen lua_init()
  // alone.
  lua_uninit();
  lua_init();
  EXPECT_TRUE(globals_with("option_").empty());
}

TEST_F(lua_options_test, conversions_refusals_and_results_as_a_script_sees_them) {
  lua_slurp(option_script("option_globals.lua"));
}

TEST_F(lua_options_test, any_value_in_any_position_of_every_setter_gives_a_known_result) {
  lua_slurp(option_script("option_sweep.lua"));
}

TEST_F(lua_options_test, an_accepted_set_signals_its_name_once_and_a_refused_one_nothing) {
  run("option_z_limit_tray_set(12)");
  // Must stop the test on a mismatch, since the next line reads changes[0].
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::vector<std::string>{"z_limit_tray"});
  // The number 12 is held as text with two decimals.
  EXPECT_EQ(options_get_z_limit_tray_s(), "12.00");

  changes.clear();
  // The refusals cover a number over the limit, text that is no number, a value beyond even 64-bit
  // integers, the word 'true' as text, and layout names that are empty or incomplete.
  for (const char* refused : {"option_z_limit_tray_set('31')", "option_z_limit_tray_set('abc')",
                              "option_io_tray_rows_set(1e21)", "option_automatic_vision_set('true')",
                              "option_machine_io_set('')", "option_machine_io_set('Tray')"}) {
    EXPECT_THROW(run(refused), std::runtime_error) << refused;
  }
  // Unlike the calls above, a boolean and a missing argument do not raise, yet they neither signal
  // nor change the stored 12.00.
  run("option_z_limit_tray_set(true) option_z_limit_tray_set()");
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(options_get_z_limit_tray_s(), "12.00");

  // The layout setter announces nothing of its own.
  run("option_machine_io_set('Tray-to-Tray')");
  EXPECT_TRUE(changes.empty());
}

TEST_F(lua_options_test, a_stored_value_out_of_bounds_fails_the_get) {
  // Writes past the script setter, which is how a value out of bounds gets into the store for the
  // getter to meet.
  options_io_put_int("io_tray_rows", 500);
  run("expect_error('caught (...) exception', option_io_tray_rows_get)");
}

TEST_F(lua_options_test, text_options_with_model_defaults_read_back_as_stored) {
  run("option_rally_point_ord_set('3 1') expect_eq(option_rally_point_ord_get(), '3 1')");
  EXPECT_EQ(options_get_rally_point_ord_s(), "3 1");
  // Nothing in this test sets this option, so the getter has to answer the model's default.
  EXPECT_EQ(eval("option_ng_corner_ord_get()"), options_default_ng_corner_ord());
}

TEST_F(lua_options_test, registration_and_calls_from_cpp_leave_the_stack_as_it_was) {
  lua_State* L = lua_state();
  const int top = lua_gettop(L);
  // A second registration on a state that already has the globals; it must still push and pop in
  // balance.
  lua_register_options(L);
  EXPECT_EQ(lua_gettop(L), top);
  // A call that succeeds and one that raises, each dropping its results or its error.
  for (const char* name : {"option_io_tray_rows_get", "option_io_tray_rows_set", "option_z_limit_tray_set"}) {
    lua_getglobal(L, name);
    lua_pushstring(L, "abc");
    // With zero results asked for, success leaves nothing behind and failure leaves one error
    // value, so a single pop in the failing case restores the level.
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top) << name;
  }
  lua_getglobal(L, "option_io_tray_rows_get");
  // LUA_MULTRET keeps whatever the getter returns, so top + 1 proves it returns exactly one value.
  ASSERT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), LUA_OK);
  EXPECT_EQ(lua_gettop(L), top + 1);
  lua_settop(L, top);
}
