// The action and query globals of the scripts on a built machine: their names are the routes of
// the two lists, the argument rule and errors as a script sees them, re-registration, the stack.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <lua.hpp>

#include "api/am_reload.h"
#include "api/am_routes.h"
#include "api/am_settings.h"
#include "api/def_action_api.h"
#include "api/def_query_api.h"
#include "api/lua_api.h"
#include "config/settings.h"
#include "core/display_signal.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "head/ka_head.h"
#include "lua/lua_options.h"
#include "machine_api_fixture.h"
#include "options/options.h"
#include "peer_sim.h"
#include "support/api/api_clients.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/lua_checks.h"
#include "support/wait.h"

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

  // Hands a text to the scripts as a global string, byte for byte.
  static void give(const char* name, const std::string& text) { luab::set_string(lua_state(), name, text); }

  log_capture log;
};

// The last state the card wrote to each output channel since it loaded; -1 when none.
int last_put(int channel) {
  int state = -1;
  for (const auto& p : card_puts())
    if (p.channel == channel) state = p.state;
  return state;
}

}  // namespace

TEST_F(lua_api_globals, one_global_per_row_of_each_list_and_none_before_the_api_step) {
  std::set<std::string> actions;
  for (const def_action_columns& row : def_action_api_columns())
    if (row.has_columns) actions.insert("action_" + row.name);
  std::set<std::string> queries;
  for (const def_query_columns& row : def_query_api_columns()) queries.insert("query_" + row.name);
  EXPECT_EQ(actions.size(), 82u);
  EXPECT_EQ(queries.size(), 63u);
  EXPECT_TRUE(actions.count("action_head_probe"));
  EXPECT_EQ(globals_with("action_"), actions);
  EXPECT_EQ(globals_with("query_"), queries);
  // The same names as the routes the server files (route names begin with "/").
  const auto route_names = [](const api_route_list& routes, const std::string& prefix,
                              const std::vector<std::string>& suffixes) {
    std::set<std::string> names;
    for (const api_route_t& route : routes)
      for (const std::string& suffix : suffixes) names.insert(prefix + route.name.substr(1) + suffix);
    return names;
  };
  EXPECT_EQ(globals_with("action_"), route_names(build_action_routes(), "action_", {""}));
  EXPECT_EQ(globals_with("query_"), route_names(build_query_routes(), "query_", {""}));
  EXPECT_EQ(globals_with("option_"), route_names(build_option_routes(), "option_", {"_get", "_set"}));

  lua_uninit();
  lua_init();
  EXPECT_TRUE(globals_with("action_").empty());
  EXPECT_TRUE(globals_with("query_").empty());
  EXPECT_TRUE(globals_with("option_").empty());
}

TEST_F(lua_api_globals, arguments_results_and_errors_as_a_script_sees_them) {
  lua_slurp(api_script("api_globals.lua"));
  // The refusals' own texts reach the log only.
  for (const char* text : {"need z.", "need x.", "need use."}) EXPECT_TRUE(log.contains(text)) << text;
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
  // As the bring-up's reload: the machine made again, then the API step on the same state.
  am_reload_hook_set([] {
    machine_fixture_rebuild();
    lua_init_api();
  });
  const auto head = ka_head();
  give("expected_reply", R"({"ack":0,"payload":{"ack":"pass","model":")" + options_get_machine_io_model() +
                             R"(","name":")" + options_get_machine_io_label() + R"("}})");
  check("action_smoking_info = 5\n"
        "expect_eq(action_machine_reload(), expected_reply)\n"
        "expect_eq(type(action_smoking_info), 'function')\n"
        "expect_eq(action_smoking_info(), '{\"ack\":0,\"payload\":null}')");
  EXPECT_NE(ka_head(), head);
  EXPECT_FALSE(qubel_busy_p());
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

TEST_F(lua_api_globals, the_card_sees_what_the_arguments_say) {
  // Z from a string argument; a number is no argument, so the action refuses and nothing moves.
  head_test::journal_clear();
  check("expect_eq(action_head_zto('12.5'), '{\"ack\":0,\"payload\":null}')");
  EXPECT_GE(first_z_move(), 0);
  EXPECT_TRUE(near(ka_head()->get_z(), 12.5)) << ka_head()->get_z();
  head_test::journal_clear();
  check("expect_error('caught (...) exception', action_head_zto, 12.5)\n"
        "expect_error('caught (...) exception', action_head_xyto, nil, '5')");
  EXPECT_TRUE(log.contains("need z."));
  EXPECT_TRUE(log.contains("need x."));
  EXPECT_FALSE(moved());
  EXPECT_TRUE(near(ka_head()->get_z(), 12.5));

  // A nozzle text that is no number refuses before any output; no argument is the first nozzle.
  const size_t puts_before = card_puts().size();
  check("expect_error('invalid stoi argument', action_nozzle_suck, 'x')");
  EXPECT_EQ(card_puts().size(), puts_before);
  check("expect_eq(action_nozzle_suck(), '{\"ack\":0,\"payload\":true}')");
  const auto puts = card_puts();
  ASSERT_EQ(puts.size(), puts_before + 2);
  EXPECT_EQ(puts[puts_before].channel, nozzle_channel(1, "puff_o"));
  EXPECT_EQ(puts[puts_before].state, 0);
  EXPECT_EQ(puts[puts_before + 1].channel, nozzle_channel(1, "suck_o"));
  EXPECT_EQ(puts[puts_before + 1].state, 1);

  // nil in the second place and a missing fourth are off.
  check("action_alarm_with('1', '1', '1', '1')\n"
        "expect_eq(action_alarm_with('TRUE', nil, '1'), '{\"ack\":0,\"payload\":true}')");
  EXPECT_EQ(last_put(conf_alarm_red_o()), 1);
  EXPECT_EQ(last_put(conf_alarm_yellow_o()), 0);
  EXPECT_EQ(last_put(conf_alarm_green_o()), 1);
  EXPECT_EQ(last_put(conf_alarm_buzz_o()), 0);
}

TEST_F(lua_api_globals, arguments_of_an_action_without_parameters_change_nothing) {
  // The tray exchange with and without arguments: the same result and the same moves and
  // output switches on the card (its reads may be repeated while it waits, so they are left out).
  const auto card_writes = [] {
    std::vector<std::string> writes;
    for (const std::string& call : head_test::journal_calls())
      if (call.find("Get") == std::string::npos && call.find("Read") == std::string::npos) writes.push_back(call);
    return writes;
  };
  head_test::journal_clear();
  run("plain = table.pack(pcall(action_tray_xchg))");
  const auto plain_writes = card_writes();
  head_test::journal_clear();
  run("extra = table.pack(pcall(action_tray_xchg, 1, 2, 3))");
  check("expect_eq(extra.n, plain.n)\n"
        "for i = 1, plain.n do expect_eq(extra[i], plain[i], 'result ' .. i) end");
  EXPECT_EQ(card_writes(), plain_writes);
  EXPECT_FALSE(plain_writes.empty());
}

TEST_F(lua_api_globals, an_empty_string_is_a_present_argument_and_nil_is_none) {
  check("expect_error('caught (...) exception', query_io_used, '')");
  EXPECT_TRUE(log.contains("io not found."));
  EXPECT_FALSE(log.contains("need io."));
  check("expect_error('caught (...) exception', query_io_used, nil)");
  EXPECT_TRUE(log.contains("need io."));
}

TEST_F(lua_api_globals, the_display_text_keeps_every_byte) {
  std::vector<std::string> sent;
  std::mutex mutex;
  boost::signals2::scoped_connection c = display_signal.connect([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(text);
  });
  check("action_machine_display('a\\0b') action_machine_display('') action_machine_display(5)");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(sent, (std::vector<std::string>{std::string("a\0b", 3), ""}));
}

TEST_F(lua_api_globals, a_start_while_a_run_body_waits_is_refused_by_its_payload) {
  gate entered, latch;
  ASSERT_TRUE(engine_test::start("latch", [&] {
    entered.open();
    latch.pass();
  }));
  ASSERT_TRUE(entered.wait());
  check("expect_eq(action_brave_start(), '{\"ack\":0,\"payload\":false}')");
  EXPECT_EQ(bnw_run_name(), "latch");
  latch.open();
  bnw_release();
}

TEST_F(lua_api_globals, a_device_application_call_gives_its_answer_or_fails) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("dev", "device");
  machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
  Json::Value answer(Json::objectValue);
  answer["status"] = 2;
  peers.enqueue("dev", "A1/status", {peersim::json_answer(200, answer)});
  check("expect_eq(action_ngd_status('A1'), '{\"ack\":0,\"payload\":2}')");
  peers.refuse("dev");
  check("expect_error('caught (...) exception', action_ngd_status, 'A1')");
}

TEST_F(lua_api_globals, a_script_reads_the_same_bytes_as_the_routes_answer) {
  am_settings settings;
  settings.port = 0;
  settings.address = "127.0.0.1";
  am_settings_set(settings);
  const int before = log.count("Serving ");
  am_start_http_server();
  ASSERT_TRUE(eventually([&] { return log.count("Serving ") > before; }));
  const uint16_t port = am_bound_port();
  const auto body = [port](const char* method, const std::string& target) {
    const api_test::http_reply reply = api_test::http_request(port, method, target);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    return reply.body;
  };
  give("http_io_label", body("GET", std::string(am_query_prefix) + "/io_label"));
  give("http_bnw_info", body("GET", std::string(am_query_prefix) + "/bnw_info"));
  give("http_action_bnw_info", body("POST", std::string(am_action_prefix) + "/bnw_info"));
  am_servers_end();
  check("expect_eq(query_io_label(), http_io_label)\n"
        "expect_eq(query_bnw_info(), http_bnw_info)\n"
        "expect_eq(action_bnw_info(), http_action_bnw_info)\n"
        "expect_eq(query_machine_busyp(), query_bnw_busyp())");
}

TEST_F(lua_api_globals, an_accepted_option_set_shows_in_the_option_query) {
  // The query reads the settings under their stored keys: a text option at once; a real one
  // once its row is written (the store writes behind, and the query reads the row as text).
  check("option_ng_corner_ord_set('1 2')\n"
        "expect_eq(query_option('ng_corner_ord'), '{\"ack\":0,\"payload\":{\"value\":\"1 2\"}}')\n"
        "option_z_limit_tray_set(12)\n"
        "expect_eq(option_z_limit_tray_get(), '12.00')");
  EXPECT_TRUE(eventually([] { return eval("query_option('z_limit_tray')") == R"({"ack":0,"payload":{"value":"12.0"}})"; }));
  // The store's cache outlives the test's work folder: later machines of other models read
  // the defaults again.
  settings_erase_text("ng_corner_ord");
  settings_erase_real("z_limit_tray");
  settings_erase_text("z_limit_tray");
}
