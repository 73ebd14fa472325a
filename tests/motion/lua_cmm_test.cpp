// The card's entry points as Lua globals: which names exist, how arguments are converted, the
// copy taken at registration, and exceptions of a card function turned into Lua errors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/paths.h"
#include "support/lua_test_util.h"
#include "motion/api_comizoa.h"
#include "motion/lua_cmm.h"
#include "support/cmm/sim_card.h"
#include "support/test_env.h"
#include "support/expect.h"

using namespace lua_test;

namespace {

std::string call_args(const Json::Value& record) {
  std::string text;
  for (const auto& a : record["args"]) {
    if (!text.empty()) text += ",";
    if (a.isNull())
      text += "null";
    else if (a.isString())
      text += "'" + a.asString() + "'";
    else if (a.type() == Json::realValue) {
      std::string d = fmt::format("{}", a.asDouble());
      text += d.find_first_of(".e") == std::string::npos ? d + ".0" : d;
    } else
      text += std::to_string(a.asInt64());
  }
  return text;
}

int count_functions(int first, int last) {
  int n = 0;
  for (int id = first; id < last; ++id)
    if (type_of(cmm_entry_name(id)) == "function") ++n;
  return n;
}

}  // namespace

TEST(lua_cmm, all_entry_points_but_the_handler_set_up_are_bound_in_two_registrations) {
  test_home home;
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  lua_init();
  EXPECT_EQ(count_functions(0, CMM_ENTRY_COUNT), 308);
  EXPECT_EQ(type_of("cmmIntHandlerSetup"), "nil");
  EXPECT_EQ(eval("cmmGnSetServoOn(0, 1)"), "0");

  // The first registration ends with the pulsar group, the second takes the rest.
  lua_State* bare = luaL_newstate();
  luaL_openlibs(bare);
  lua_register_cmm_1(bare);
  int first = 0, second = 0;
  for (int id = 0; id < CMM_ENTRY_COUNT; ++id) {
    lua_getglobal(bare, cmm_entry_name(id));
    (lua_isfunction(bare, -1) ? first : second) += 1;
    lua_pop(bare, 1);
  }
  lua_getglobal(bare, "cmmPlsrIsActive");
  EXPECT_TRUE(lua_isfunction(bare, -1));
  lua_getglobal(bare, "cmmMsRegisterSlave");
  EXPECT_TRUE(lua_isnil(bare, -1));
  lua_settop(bare, 0);
  EXPECT_EQ(first, 148);
  lua_register_cmm_2(bare);
  int all = 0;
  for (int id = 0; id < CMM_ENTRY_COUNT; ++id) {
    lua_getglobal(bare, cmm_entry_name(id));
    if (lua_isfunction(bare, -1)) ++all;
    lua_pop(bare, 1);
  }
  EXPECT_EQ(all - first, 160);
  lua_close(bare);
}

TEST(lua_cmm, arguments_are_converted_by_parameter_kind) {
  test_home home;
  ASSERT_TRUE(card_start(R"({"axes": 4})"));
  lua_init();
  struct arg_case {
    const char* call;
    const char* entry;
    const char* args;  // as the card received them
  };
  const arg_case cases[] = {
      {"cmmSxMove(1, 250.5, 1)", "cmmSxMove", "1,250.5,1"},
      {"cmmSxMove(2.5, '7', nil)", "cmmSxMove", "3,7.0,0"},
      {"cmmSxMove(-2.5, 1)", "cmmSxMove", "-3,1.0,0"},
      {"cmmSxMove('2', 3, true)", "cmmSxMove", "2,3.0,0"},
      {"cmmSxMove(4294967297, 0, 0)", "cmmSxMove", "1,0.0,0"},
      {"cmmGnInitFromFile('setup.cme')", "cmmGnInitFromFile", "'setup.cme'"},
      {"cmmGnInitFromFile(12)", "cmmGnInitFromFile", "'12'"},
      {"cmmGnInitFromFile({})", "cmmGnInitFromFile", "null"},
      {"cmmStGetPosition(0, 1, nil)", "cmmStGetPosition", "0,1,null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    card_control_text(R"({"op":"journal_clear"})");
    run(std::string("last_rc = ") + c.call);
    auto calls = card_journal(c.entry);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(call_args(calls[0]), c.args);
  }
  // Only the result code comes back: the null out-parameter is the card's error to report.
  EXPECT_EQ(eval("cmmStGetPosition(0)"), std::to_string(-1103));
  EXPECT_EQ(eval("select('#', cmmSxStop(0, 0, 0))"), "1");

  // Anything but nil in a pointer position never reaches the card.
  card_control_text(R"({"op":"journal_clear"})");
  run("ok, message = pcall(cmmStGetPosition, 0, 0, 5)");
  EXPECT_EQ(eval("ok"), "false");
  EXPECT_NE(eval("message").find("pointer"), std::string::npos);
  EXPECT_TRUE(card_journal("cmmStGetPosition").empty());
}

TEST(lua_cmm, globals_keep_what_the_function_objects_held_at_registration) {
  test_home home;
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  auto saved_stop = _cmmSxStop;
  _cmmSxStop = nullptr;
  lua_init();
  EXPECT_EQ(type_of("cmmSxStop"), "nil");
  _cmmSxStop = saved_stop;

  _cmmGnSetServoOn = [](int32_t, int32_t) { return 42; };
  EXPECT_EQ(eval("cmmGnSetServoOn(0, 1)"), "0");
  lua_init();
  EXPECT_EQ(eval("cmmGnSetServoOn(0, 1)"), "42");
}

namespace {

int destroyed = 0;
std::mutex card_mutex;

struct counts_destruction {
  ~counts_destruction() { ++destroyed; }
};

}  // namespace

TEST(lua_cmm, exceptions_of_a_card_function_become_lua_errors_after_its_scopes_closed) {
  test_home home;
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  _cmmDoPutOne = [](int32_t kind, int32_t) -> int32_t {
    std::lock_guard<std::mutex> lock(card_mutex);
    counts_destruction guard;
    switch (kind) {
      case 1: throw std::runtime_error("card gone");
      case 2: throw "thrown text";
      case 3: BOTEX_THROW(BE_COMIZOA, Json::Value(Json::objectValue));
      case 4: throw 17;
      default: return 0;
    }
  };
  lua_init();
  const std::pair<int, const char*> cases[] = {
      {1, "card gone"}, {2, "thrown text"}, {3, "caught (...) exception"}, {4, "caught (...) exception"}};
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    destroyed = 0;
    run("ok, message = pcall(cmmDoPutOne, " + std::to_string(kind) + ", 1)");
    EXPECT_EQ(eval("ok"), "false");
    EXPECT_EQ(eval("message"), text);
    EXPECT_EQ(destroyed, 1);
    ASSERT_TRUE(card_mutex.try_lock());
    card_mutex.unlock();
  }
  // Uncaught, the error leaves the chunk as an exception with the prefix.
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { run("cmmDoPutOne(1, 0)"); }), "lua: error: card gone");
  EXPECT_EQ(eval("cmmDoPutOne(0, 0)"), "0");
}

TEST(lua_cmm, unloading_the_library_empties_the_entry_points_and_the_globals_copies) {
  test_home home;
  RealLoad();
  lua_init();
  EXPECT_EQ(eval("cmmGnSetServoOn(0, 1)"), "-1100");  // the library answers: no card started
  comizoa_uninit();
  for (int i = 0; i < CMM_ENTRY_COUNT; ++i) EXPECT_FALSE(cmm_entry_bound(i)) << cmm_entry_name(i);
  EXPECT_THROW(_cmmGnSetServoOn(0, 1), std::bad_function_call);
  // The global made before the unload fails the same way rather than entering freed code.
  run("ok, message = pcall(cmmGnSetServoOn, 0, 1)");
  EXPECT_EQ(eval("ok"), "false");
  EXPECT_EQ(eval("message"), "bad_function_call");
}

namespace {

// What the sweep needs of each entry point, read off the binding's own list.
struct entry_shape {
  int params;
  bool has_pointer;
};

template <class Sig>
struct shape_of;
template <class... A>
struct shape_of<int32_t(A...)> {
  template <class T>
  static constexpr bool is_value = std::is_same_v<T, cmm_i> || std::is_same_v<T, cmm_d> || std::is_same_v<T, cmm_s>;
  static constexpr entry_shape value{static_cast<int>(sizeof...(A)), (!is_value<A> || ...)};
};

std::map<std::string, entry_shape> entry_shapes() {
  std::map<std::string, entry_shape> shapes;
#define CMM_SHAPE(name, params) shapes[#name] = shape_of<int32_t params>::value;
  CMM_ENTRIES(CMM_SHAPE, CMM_SHAPE)
#undef CMM_SHAPE
  return shapes;
}

// Every card global called with no arguments, then with a table in each of its positions.
// Without arguments each answers a result code; with tables each answers one too, unless it
// has a pointer parameter, which refuses the table before the card is called. Between calls
// every axis is stopped (and the device loaded again), so no wait meets a running move.
void sweep_card_globals(bool journal) {
  const auto shapes = entry_shapes();
  for (int id = 0; id < CMM_ENTRY_COUNT; ++id) {
    const std::string name = cmm_entry_name(id);
    if (name == "cmmIntHandlerSetup") continue;
    SCOPED_TRACE(name);
    const entry_shape shape = shapes.at(name);
    std::string tables;
    for (int i = 0; i < shape.params; ++i) tables += i ? ", {}" : "{}";
    for (const bool with_tables : {false, true}) {
      if (journal) card_control_text(R"({"op":"journal_clear"})");
      run("ok, result = pcall(" + name + (with_tables && !tables.empty() ? ", " + tables : "") + ")");
      if (with_tables && shape.has_pointer) {
        EXPECT_EQ(eval("ok"), "false");
        EXPECT_NE(eval("result").find("only nil is accepted for a pointer"), std::string::npos) << eval("result");
        if (journal) EXPECT_TRUE(card_journal(name).empty());
      } else {
        EXPECT_EQ(eval("ok"), "true") << eval("result");
        EXPECT_EQ(eval("math.type(result)"), "integer");
        if (journal) EXPECT_EQ(card_journal(name).size(), 1u);
      }
      for (int32_t axis = 0; axis < 16; ++axis) _cmmSxStopEmg(axis);
      _cmmGnDeviceLoad(1, nullptr);
    }
  }
}

}  // namespace

TEST(lua_cmm, every_global_takes_no_arguments_and_tables_on_the_simulated_card) {
  test_home home;
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  lua_init();
  sweep_card_globals(false);
}

TEST(lua_cmm, every_global_takes_no_arguments_and_tables_on_the_card_library) {
  test_home home;
  ASSERT_TRUE(card_start(R"({"axes": 4, "home_ms": 1})"));
  lua_init();
  sweep_card_globals(true);
  // The card is still there and answers after the sweep.
  EXPECT_EQ(eval("cmmGnSetServoOn(0, 1)"), "0");
}
