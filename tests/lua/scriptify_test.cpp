// The shared Lua state: script files, errors across the boundary, sleep, the log functions,
// the JSON module, print_r and dump, the result hook.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "core/paths.h"
#include "support/lua_test_util.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/wait.h"

using namespace lua_test;
namespace fs = boost::filesystem;

namespace {

// The base supplies a live state and a home directory. This class adds the one way its tests, and
// those of interrupted_script below, read the text of a failed load.
class lua_state_test : public lua_test::state_fixture {
 protected:
  // The what() of the exception out of lua_slurp.
  std::string slurp_error(const fs::path& file) {
    return thrown_what<std::runtime_error>([&] { lua_slurp(file); });
  }
};

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned. An empty head matches everything.
bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

}  // namespace

TEST_F(lua_state_test, slurp_runs_a_file_in_the_shared_state_under_the_mutex) {
  log_capture log;
  lua_slurp(script("a.lua", "from_file = 6 * 7\nlocked = 1\n"));
  EXPECT_EQ(eval("from_file"), "42");
  EXPECT_TRUE(log.contains("Entered into:lua_slurp"));
  EXPECT_TRUE(log.contains("Exited from:lua_slurp"));
  // With try_lock a mutex left held fails the test, where a plain lock could wait for ever. The
  // assertion also keeps unlock from running on a mutex that was not taken.
  ASSERT_TRUE(lua_mutex().try_lock());
  lua_mutex().unlock();
}

TEST_F(lua_state_test, slurp_errors_carry_the_prefix_and_release_the_mutex) {
  struct error_case {
    const char* name;
    const char* text;  // file content, nullptr: no file
    const char* expected_start;
    // An empty string is found at position 0 of any text, so the table case checks only the start
    // of the message.
    const char* contains;
  };
  const error_case cases[] = {
      {"syntax.lua", "x = 1\nx = = 2\n", "lua: error: ", "syntax.lua:2:"},
      {"raise.lua", "local a = 1\n\nerror('stop here')\n", "lua: error: ", "raise.lua:3: stop here"},
      {"table.lua", "error({code = 5})\n", "lua: error: An unexpected error occurred and panic has been invoked", ""},
      {"missing.lua", nullptr, "lua: error: cannot open", "missing.lua"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a text only the path is built and no file is written, so the load has nothing to
    // open.
    fs::path file = c.text ? script(c.name, c.text) : home.root() / c.name;
    const std::string what = slurp_error(file);
    EXPECT_TRUE(starts_with(what, c.expected_start)) << what;
    EXPECT_NE(what.find(c.contains), std::string::npos) << what;
    // Checked after every case, so a mutex left held is reported under the name of the script that
    // caused it and not at the next load.
    ASSERT_TRUE(lua_mutex().try_lock());
    lua_mutex().unlock();
  }
  // The state is still usable and its stack was restored.
  EXPECT_EQ(lua_gettop(lua_state()), 0);
  EXPECT_EQ(eval("1 + 1"), "2");
}

TEST_F(lua_state_test, json_module_is_dkjson_from_its_source) {
  // Binary mode keeps the bytes as they are on disk. A translation of line ends would change the
  // size compared with the Lua string below.
  std::ifstream in(KESTRANE_DKJSON_LUA, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(source.empty());
  // In Lua # counts the bytes of a string, so this compares lengths with the file, not contents.
  EXPECT_EQ(eval("#jstr"), std::to_string(source.size()));
  EXPECT_EQ(eval("JSON.encode({1, 2, 'three'})"), "[1,2,\"three\"]");
  // Lua arrays start at 1, so b[2] of [5, 6] is 6.
  EXPECT_EQ(eval("JSON.decode('{\"a\": {\"b\": [5, 6]}}').a.b[2]"), "6");
}

TEST_F(lua_state_test, log_functions_take_text_or_numbers_at_their_severity) {
  struct log_case {
    const char* call;
    int severity;
    const char* text;
  };
  // Nil, a table and a missing argument still write one record, with empty text. In the last row
  // Lua turns the escape into a real line break, while the expected text holds a backslash and the
  // letter n.
  const log_case cases[] = {
      {"logt('t')", 0, "t"},      {"logd('d')", 1, "d"},   {"logi(12)", 2, "12"},   {"logw(2.5)", 3, "2.5"},
      {"loge('e e')", 4, "e e"},  {"logf('f')", 5, "f"},   {"logi(nil)", 2, ""},    {"logi({})", 2, ""},
      {"logi()", 2, ""},          {"logi('x')", 2, "x"},
      // A script's text may hold a peer's: its line breaks cannot start a record of their own.
      {"logw('a\\n2000-01-01 00:00:00.000000: <fatal> - forged')", 3, "a\\n2000-01-01 00:00:00.000000: <fatal> - forged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A new capture for each call, so the count of one record below covers this call alone.
    log_capture log;
    run(c.call);
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, c.severity);
    // The scripting module's own source prefix, then the text as the script gave it.
    EXPECT_TRUE(starts_with(records[0].message, "\"scriptify.cpp\":")) << records[0].message;
    // The first separator ends the prefix. The last row has another " - " inside its own text, and
    // searching from the front leaves that one in the part compared.
    const auto dash = records[0].message.find(" - ");
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(records[0].message.substr(dash + 3), c.text);
  }
}

TEST_F(lua_state_test, sleep_returns_for_past_deadlines_and_an_interrupt_ends_it_with_a_lua_error) {
  // Zero, a negative number, a fraction and a text that is no number all have to return without an
  // error, or run would not get to the end of the chunk.
  run("sleep(0) sleep(-5) sleep(1.5) sleep('x')");

  std::string outcome;
  // A Boost thread, because std::thread has no interrupt(). The outcome is written only by this
  // thread and read after the join, so it needs no lock.
  boost::thread sleeper([&] {
    try {
      // The script catches the error itself and leaves it in a global as "false: " plus the
      // message, which the next line reads back.
      run("local ok, message = pcall(sleep, 600000)\n"
          "sleep_result = tostring(ok) .. ': ' .. tostring(message)");
      outcome = eval("sleep_result");
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  // Boost keeps the request pending until the thread reaches an interruption point, so it does not
  // matter whether the sleep has begun yet.
  sleeper.interrupt();
  sleeper.join();
  EXPECT_EQ(outcome, "false: caught (...) exception");
}

// The quit's interrupt ends a script however it runs on: once per process, so one test each.
struct running_script {
  // Becomes the last part of the test's name, where gtest accepts only letters, digits and
  // underscores.
  const char* label;
  const char* text;
};

// Joins the fixture with gtest's value parameter, so each script in the list below becomes a test
// with a fixture object of its own.
class interrupted_script : public lua_state_test, public testing::WithParamInterface<running_script> {};

TEST_P(interrupted_script, ends_with_a_lua_error_and_no_script_runs_after_it) {
  log_capture log;
  // A bound function that reaches a machine hook, as an action of a script may.
  luab::set_function(lua_state(), "through_a_hook", [] { return lua_rework_code("A1", "M1", 1); });
  // The log line comes first in the file, so its record tells the test thread that the script has
  // started.
  const fs::path file = script("running.lua", std::string("logi('running')\n") + GetParam().text);
  // The launch policy matters: a deferred call would start only at get(), and the wait for the log
  // line would find nothing.
  auto ended = std::async(std::launch::async, [&] { return slurp_error(file); });
  ASSERT_TRUE(eventually([&] { return log.contains("running"); }));
  // The script must still be running here, or its end below would say nothing about the interrupt.
  // The get() in the message is evaluated only on failure, when the result is already there.
  EXPECT_FALSE(ready_within(ended, std::chrono::milliseconds(50))) << ended.get();

  lua_interrupt_scripts();
  ASSERT_TRUE(ready_within(ended));
  // A future hands out its result once, so the text is kept for both checks.
  const std::string what = ended.get();
  EXPECT_TRUE(starts_with(what, "lua: error: ")) << what;
  EXPECT_NE(what.find("script interrupted: the program is quitting"), std::string::npos) << what;
  EXPECT_TRUE(lua_scripts_interrupted());

  // Nor does a script run later, in this state or a new one; the machine still makes its state.
  EXPECT_EQ(slurp_error(script("later.lua", "x = 1\n")), "lua: error: script interrupted: the program is quitting");
  // The interrupt outlives the state it struck: a state made afterwards refuses scripts with the
  // same text.
  lua_uninit();
  lua_init();
  EXPECT_EQ(slurp_error(script("later.lua", "x = 1\n")), "lua: error: script interrupted: the program is quitting");
  // The refused file would have set x to 1, so nil shows that not even its first line ran.
  // Evaluating in the new state still works.
  EXPECT_EQ(eval("x"), "nil");
}

// The caught variants swallow the error and loop on, so raising it once would not end them. The
// coroutine variant runs its loop in a Lua thread other than the main one.
INSTANTIATE_TEST_SUITE_P(
    quit, interrupted_script,
    testing::Values(running_script{"sleep", "sleep(600000)"}, running_script{"loop", "while true do end"},
                    running_script{"sleep_caught", "while true do pcall(sleep, 600000) end"},
                    running_script{"loop_caught", "while true do pcall(function() while true do end end) end"},
                    running_script{"loop_in_coroutine", "coroutine.wrap(function() while true do end end)()"},
                    // The hook answers every call; the script ends once it is back in its own code.
                    running_script{"loop_through_a_hook",
                                   "function rework_code(d, s, c) for i = 1, 100 do end return c + 1 end\n"
                                   "while true do pcall(through_a_hook) end"}),
    [](const testing::TestParamInfo<running_script>& info) { return std::string(info.param.label); });

// The quit ends the script that defined the hooks; the machine goes on calling them until it is
// released, from any thread, and every call answers, a hook's sleep included.
TEST_F(lua_state_test, after_the_quit_the_machines_hooks_answer_every_call) {
  log_capture log;
  // Both hooks are defined before the log line and the endless loop, so the interrupt ends the
  // script only once the globals are in place.
  const fs::path file = script("start.lua",
                               "function rework_code(d, s, c) local n = 0 for i = 1, 100 do n = n + i end return c + n end\n"
                               "function parcel_triage(c, n) sleep(0) sleep(1) return n end\n"
                               "logi('hooks defined')\n"
                               "while true do pcall(sleep, 600000) end\n");
  auto ended = std::async(std::launch::async, [&] { return slurp_error(file); });
  // An interrupt before this record could leave rework_code undefined, and a missing hook gives
  // back the bare code instead of the sum.
  ASSERT_TRUE(eventually([&] { return log.contains("hooks defined"); }));
  lua_interrupt_scripts();
  ASSERT_TRUE(ready_within(ended));
  EXPECT_NE(ended.get().find("script interrupted"), std::string::npos);

  // Returns an empty text when every answer is right, else the first mismatch. The hook adds 1 + 2
  // + ... + 100 = 5050, so code 10'000 must come back as 15'050.
  auto calls = [](int from) {
    for (int i = from; i < from + 2000; ++i)
      if (lua_rework_code("A1", "M1", i) != i + 5050) return "rework_code answered wrong at " + std::to_string(i);
    for (int i = 0; i < 3; ++i)
      if (lua_parcel_triage(1, 4) != 4) return std::string("parcel_triage answered wrong");
    return std::string();
  };
  // The two threads use ranges that do not overlap, 0 to 1999 and 10'000 to 11'999, so an answer
  // handed to the wrong caller shows up as a wrong number.
  auto other_thread = std::async(std::launch::async, calls, 10'000);
  std::string here;
  try {
    here = calls(0);
  } catch (const std::exception& e) {
    here = e.what();
  }
  EXPECT_EQ(here, "");
  try {
    // Waits for the other thread and rethrows whatever it threw, hence the try block around it.
    EXPECT_EQ(other_thread.get(), "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

TEST_F(lua_state_test, dump_and_print_r_after_the_api_step) {
  EXPECT_EQ(type_of("dump"), "nil");
  lua_init_api();
  EXPECT_EQ(eval("dump({10, 'x'})"), "{ [1] = 10,[2] = x,} ");
  EXPECT_EQ(eval("dump({k = true})"), "{ [\"k\"] = true,} ");
  // The inner table's text ends with a space of its own before the outer comma, which gives "}
  // ,}".
  EXPECT_EQ(eval("dump({a = {1}})"), "{ [\"a\"] = { [1] = 1,} ,} ");
  EXPECT_EQ(eval("dump(5)"), "5");
  EXPECT_EQ(eval("dump('text')"), "text");

  // Print is replaced by a collector. A nil argument is stored as an empty string, since assigning
  // nil would not make the list longer.
  run("lines = {} print = function(s) lines[#lines + 1] = s or '' end");
  // The table holds itself, so a print_r without a check for tables already seen would never end.
  run("t = {name = 'n'} t.self = t print_r(t)");
  // The text of a table holds its address, which differs between runs, so the expected lines are
  // built from it.
  const std::string t = eval("tostring(t)");
  // The order of pairs is not fixed; the inner occurrence of t is not expanded again.
  ASSERT_EQ(eval("#lines"), "7");
  EXPECT_EQ(eval("lines[1]"), t + " {");
  EXPECT_EQ(eval("lines[6]"), "}");
  EXPECT_EQ(eval("lines[7]"), "");
  const std::string name_line = "  [name] => \"n\"";
  // The indent follows the key: "  [self] => " is 12 characters, so the closing brace stands at 12
  // and the repeated table two further in, at 14.
  const std::string self_lines = "  [self] => " + t + " {|" + std::string(14, ' ') + "*" + t + "|" +
                                 std::string(12, ' ') + "}";
  const std::string middle = eval("lines[2] .. '|' .. lines[3] .. '|' .. lines[4] .. '|' .. lines[5]");
  EXPECT_TRUE(middle == name_line + "|" + self_lines || middle == self_lines + "|" + name_line) << middle;
  run("lines = {} print_r(3)");
  EXPECT_EQ(eval("lines[1]"), "  3");
  EXPECT_EQ(eval("lines[2]"), "");
}

TEST(lua_state_lifecycle, each_init_makes_a_fresh_state_and_uninit_drops_it) {
  test_home home;
  paths_setup();
  lua_init();
  run("leftover = 1");
  // Holding the first state also keeps its address from being used again, so the comparison with
  // the new state's pointer is meaningful.
  std::shared_ptr<lua_State> held = lua_state_shared();
  lua_init();
  EXPECT_NE(lua_state(), held.get());
  EXPECT_EQ(eval("leftover"), "nil");
  // The earlier state stays usable while someone holds it.
  luab::run(held.get(), "leftover = leftover + 1", "=held");
  lua_uninit();
  EXPECT_EQ(lua_state(), nullptr);
  EXPECT_THROW(lua_slurp(home.root() / "none.lua"), std::runtime_error);
}

// The result hook rework_code: absent, returning nothing, rounding, failing.
TEST_F(lua_state_test, rework_code_without_the_hook_the_code_is_kept) {
  // A missing hook returns the code itself, negative ones too. A hook that returns nothing gives
  // 0, as the table in the next test shows.
  EXPECT_EQ(lua_rework_code("A1", "M1", 7), 7);
  EXPECT_EQ(lua_rework_code("A1", "M1", -3), -3);
}

TEST_F(lua_state_test, rework_code_the_hook_sees_device_socket_and_code_and_its_result_is_converted) {
  // math.type tells an integer from a float, so "integer:4" shows that the code did not arrive as
  // 4.0.
  run("seen = nil\n"
      "function rework_code(d, s, c) seen = d .. '/' .. s .. '/' .. math.type(c) .. ':' .. c; return c + 1 end");
  EXPECT_EQ(lua_rework_code("B2", "S3", 4), 5);
  EXPECT_EQ(eval("seen"), "B2/S3/integer:4");

  struct row {
    const char* returns;
    int32_t expected;
  };
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Numeric strings convert, with
  // blanks around them too; nothing, nil, booleans, tables and other text give 0. Of several
  // results only the first counts.
  for (const row& r : {row{"", 0}, row{"nil", 0}, row{"2.6", 3}, row{"-2.5", -3}, row{"2.5", 3}, row{"'2'", 2},
                       row{"' 7.5 '", 8}, row{"true", 0}, row{"{}", 0}, row{"'x'", 0}, row{"0, 9", 0}}) {
    run(std::string("function rework_code() return ") + r.returns + " end");
    EXPECT_EQ(lua_rework_code("A1", "M1", 3), r.expected) << r.returns;
  }
  // Looked up at every call: dropping the hook gives the code back.
  run("rework_code = nil");
  EXPECT_EQ(lua_rework_code("A1", "M1", 3), 3);
}

TEST_F(lua_state_test, rework_code_an_error_raises_the_prefixed_text_and_the_next_call_proceeds) {
  run("function rework_code() error('no rework today') end");
  const std::string what = thrown_what<std::runtime_error>([] { lua_rework_code("A1", "M1", 1); });
  EXPECT_EQ(what.rfind("lua: error: ", 0), 0u) << what;
  EXPECT_NE(what.find("no rework today"), std::string::npos) << what;

  // A value that is not a function raises an error; it is not treated as a missing hook.
  run("rework_code = 12");
  EXPECT_EQ(thrown_what<std::runtime_error>([] { lua_rework_code("A1", "M1", 1); }).rfind("lua: error: ", 0), 0u);

  run("function rework_code(d, s, c) return c * 2 end");
  EXPECT_EQ(lua_rework_code("A1", "M1", 21), 42);
  EXPECT_EQ(lua_gettop(lua_state()), 0);
}

TEST(lua_state_lifecycle, rework_code_without_a_state_gives_the_code_back) { EXPECT_EQ(lua_rework_code("A1", "M1", 5), 5); }

// The routing hook parcel_triage: absent (also without a state), converted, failing, counted.
TEST(lua_state_lifecycle, parcel_triage_without_a_state_routes_passes_out_and_the_rest_to_the_first_ng_place) {
  // The count plays no part in the fallback: code 0 gives 0, while 7 with a count of 2 and -1 with
  // a count of 0 both give 1.
  EXPECT_EQ(lua_parcel_triage(0, 2), 0);
  EXPECT_EQ(lua_parcel_triage(7, 2), 1);
  EXPECT_EQ(lua_parcel_triage(-1, 0), 1);
}

TEST_F(lua_state_test, parcel_triage_the_hook_sees_code_and_count_and_its_result_is_converted) {
  EXPECT_EQ(lua_parcel_triage(0, 3), 0);
  EXPECT_EQ(lua_parcel_triage(-4, 3), 1);
  run("calls = 0\n"
      "function parcel_triage(c, n) calls = calls + 1; seen = math.type(c) .. ':' .. c .. '/' .. math.type(n) .. ':' .. n; return 2 end");
  EXPECT_EQ(lua_parcel_triage(5, 3), 2);
  EXPECT_EQ(eval("seen"), "integer:5/integer:3");
  // The hook also decides for code 0, which the fallback would have sent to 0.
  EXPECT_EQ(lua_parcel_triage(0, 3), 2);
  EXPECT_EQ(eval("calls"), "2");
  // The calls below pass code 1, for which the fallback answers 1. No row expects 1, so a fallback
  // cannot pass for a converted result.
  for (const auto& [returns, expected] : std::vector<std::pair<std::string, int32_t>>{
           {"2.4", 2}, {"2.6", 3}, {"-2.5", -3}, {"'2'", 2}, {"", 0}, {"nil", 0}, {"true", 0}, {"{}", 0}}) {
    run("function parcel_triage() return " + returns + " end");
    EXPECT_EQ(lua_parcel_triage(1, 2), expected) << returns;
  }
  run("function parcel_triage() error('no place') end");
  const std::string what = thrown_what<std::runtime_error>([] { lua_parcel_triage(1, 2); });
  EXPECT_EQ(what.rfind("lua: error: ", 0), 0u) << what;
  EXPECT_NE(what.find("no place"), std::string::npos) << what;
  run("parcel_triage = 3");
  EXPECT_EQ(thrown_what<std::runtime_error>([] { lua_parcel_triage(1, 2); }).rfind("lua: error: ", 0), 0u);
  // The mutex was given back: the next call proceeds.
  run("parcel_triage = nil");
  EXPECT_EQ(lua_parcel_triage(9, 2), 1);
  EXPECT_EQ(lua_gettop(lua_state()), 0);
}
