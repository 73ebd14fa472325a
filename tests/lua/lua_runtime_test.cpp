// The runtime around the state: the registration order, the hooks' conversion and failures,
// the Lua lock between threads and on a script's own thread, the JSON module's decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "support/expect.h"
#include "support/gate.h"
#include "support/lua_checks.h"
#include "support/lua_test_util.h"
#include "support/test_env.h"
#include "support/wait.h"

using namespace lua_test;
namespace fs = boost::filesystem;

namespace {

const char* const kSlotNames[] = {"point",  "cmm_1",   "cmm_2",   "quantity", "project", "session", "job",
                                  "paths",  "am",      "machine", "device",   "reelout", "reelin",  "tubeout",
                                  "tubein", "tray",    "slot",    "parcel",   "queries", "actions", "options"};
static_assert(sizeof(kSlotNames) / sizeof(kSlotNames[0]) == kLuaSlotCount);

// What the recording registrations saw; the slot whose registration throws "x" (-1: none).
std::vector<std::string> slot_record;
// Outlives a single test, so a test that sets it has to put -1 back before it expects an init to
// succeed.
int slot_failing = -1;

// Reads the globals table through the registry. Two values are pushed, the table and the field,
// and both are popped, so a registration can call this without disturbing the stack.
bool global_is_nil(lua_State* L, const char* name) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  const bool nil = lua_getfield(L, -1, name) == LUA_TNIL;
  lua_pop(L, 2);
  return nil;
}

// The slot number is a template argument, so each slot gets a plain function of its own with no
// captured state.
template <int I>
void recording_registration(lua_State* L) {
  // Throws before recording, so a failing slot leaves neither an entry nor a global.
  if (slot_failing == I) throw std::runtime_error("x");
  std::string entry = kSlotNames[I];
  // An entry without the tag proves the registration ran before the runtime's own globals, such as
  // sleep and JSON, were set.
  if (!global_is_nil(L, "sleep") || !global_is_nil(L, "JSON")) entry += "(late)";
  slot_record.push_back(entry);
  // Each registration leaves a global of its own, as the API ones leave query_ functions.
  luab::set_string(L, (std::string("from_") + kSlotNames[I]).c_str(), kSlotNames[I]);
}

// Fills every slot but `skip` with a recording registration, last slot first, so the order of
// the run is the table's, not the installation's.
template <int... I>
void install_recording(std::integer_sequence<int, I...>, int skip) {
  // The pack expands to one function per slot, so binders[i] is the registration for slot i.
  lua_binder binders[] = {&recording_registration<I>...};
  for (int i = kLuaSlotCount - 1; i >= 0; --i)
    if (i != skip) lua_globals_add(static_cast<lua_slot>(i), binders[i]);
}
// The sequence runs from 0 to kLuaSlotCount - 1 and fixes the pack I. The default skip of -1
// matches no slot, so all are filled.
void install_recording_slots(int skip = -1) { install_recording(std::make_integer_sequence<int, kLuaSlotCount>{}, skip); }

// The fixture's tests start from a running state and check what hooks, scripts and the API step do
// to the stack and to the Lua lock.
class lua_runtime_test : public lua_test::state_fixture {
 protected:
  // Takes the lock without waiting and gives it back. The assertion leaves the helper on failure,
  // so a lock that was not obtained is never unlocked.
  static void expect_lock_free() {
    ASSERT_TRUE(lua_mutex().try_lock());
    lua_mutex().unlock();
  }
};

}  // namespace

// Uses no fixture, because the slots have to be filled before lua_init() runs.
TEST(lua_registrations, run_in_the_tables_order_before_the_own_globals_and_skip_empty_slots) {
  test_home home;
  paths_setup();
  const int skipped = static_cast<int>(lua_slot::session);
  install_recording_slots(skipped);
  // A slot keeps its first registration. Had this one replaced it, lua_init() below would throw.
  lua_globals_add(lua_slot::point, [](lua_State*) { throw std::runtime_error("a second install changes nothing"); });
  slot_record.clear();
  lua_init();
  std::vector<std::string> expected;
  // Covers the slots before the API ones, less the empty one: 18 names stand before "queries", so
  // 17 are expected, none tagged as late.
  for (int i = 0; i < static_cast<int>(kLuaFirstApiSlot); ++i)
    if (i != skipped) expected.push_back(kSlotNames[i]);
  EXPECT_EQ(slot_record, expected);
  EXPECT_EQ(type_of("print_r"), "nil");
  // The API slots are installed but have not run yet; their globals come with lua_init_api().
  EXPECT_EQ(type_of("from_queries"), "nil");

  // Cleared so that the next comparison sees the API step alone. Its entries are tagged because
  // the own globals exist by then.
  slot_record.clear();
  lua_init_api();
  EXPECT_EQ(slot_record, (std::vector<std::string>{"queries(late)", "actions(late)", "options(late)"}));
  EXPECT_EQ(type_of("print_r"), "function");
  EXPECT_EQ(type_of("dump"), "function");
  lua_uninit();
}

TEST(lua_registrations, a_failing_registration_fails_init_and_a_later_init_succeeds) {
  test_home home;
  paths_setup();
  install_recording_slots();
  // The tray slot runs in lua_init(), so the failure comes there. Moving it to actions below lets
  // lua_init() pass and makes lua_init_api() fail instead.
  slot_failing = static_cast<int>(lua_slot::tray);
  EXPECT_EQ(thrown_what<std::runtime_error>([] { lua_init(); }), "lua: error: x");
  slot_failing = static_cast<int>(lua_slot::actions);
  lua_init();
  EXPECT_EQ(thrown_what<std::runtime_error>([] { lua_init_api(); }), "lua: error: x");
  slot_failing = -1;
  // Starts over without lua_uninit(), from a state whose API step broke off halfway.
  lua_init();
  lua_init_api();
  // Joining nil raises in Lua, so this one expression shows that both steps ran to completion.
  EXPECT_EQ(eval("from_tray .. from_options"), "trayoptions");
  lua_uninit();
}

TEST_F(lua_runtime_test, hook_results_outside_32_bits_are_refused_and_failures_leave_the_state_usable) {
  lua_State* L = lua_state();
  struct hook_case {
    const char* returns;
    const char* outcome;  // the result, or the error after "lua: error: <hook>"
  };
  // The fraction of 2147483647.4 rounds away and the result fits, while 2^31 is one too many.
  // Cutting 4294967296 down to 32 bits would give 0, and math.maxinteger would give -1, so a plain
  // cast would pass for a valid answer. 0/0 is not a number and compares false with both limits.
  // The text '1e10' is judged by its numeric value.
  const hook_case cases[] = {
      {"2147483647", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"2147483647.4", "2147483647"},
      {"2^31", ": result out of range"},
      {"4294967296", ": result out of range"},
      {"-2^31 - 1", ": result out of range"},
      {"-2147483649", ": result out of range"},
      {"math.huge", ": result out of range"},
      {"-math.huge", ": result out of range"},
      {"0/0", ": result out of range"},
      {"'1e10'", ": result out of range"},
      {"math.maxinteger", ": result out of range"},
  };
  for (const char* hook : {"parcel_triage", "rework_code"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(hook) + " returning " + c.returns);
      run(std::string("function ") + hook + "() return " + c.returns + " end");
      // The arguments do not matter here, since the script functions ignore them and return the
      // case's value.
      auto call = [&] {
        return std::string(hook) == "parcel_triage" ? lua_parcel_triage(1, 3) : lua_rework_code("A1", "S1", 5);
      };
      // A leading colon marks an outcome as an error text; no number starts with one.
      if (c.outcome[0] == ':') {
        EXPECT_EQ(thrown_what<std::runtime_error>([&] { call(); }), std::string("lua: error: ") + hook + c.outcome);
      } else {
        EXPECT_EQ(std::to_string(call()), c.outcome);
      }
      // Checked after results and errors alike, so neither way out may leave a value on the stack
      // or keep the lock.
      EXPECT_EQ(lua_gettop(L), 0);
      expect_lock_free();
    }
  }
}

TEST_F(lua_runtime_test, a_hook_that_fails_to_look_up_or_to_run_raises_the_prefixed_text) {
  lua_State* L = lua_state();
  struct failure_case {
    const char* setup;
    const char* contains;
  };
  // The failures come from different places: calling something that is no function, an error with
  // text, an error whose value is a table and so needs a substitute text, and a lookup that
  // raises. For the last one the hooks are set to nil first, because __index is consulted only for
  // absent globals.
  const failure_case cases[] = {
      {"parcel_triage = 5 rework_code = 5", "attempt to call a number value"},
      {"function parcel_triage() error('no place') end function rework_code() error('no place') end", "no place"},
      {"function parcel_triage() error({}) end function rework_code() error({}) end",
       "An unexpected error occurred and panic has been invoked"},
      {"parcel_triage = nil rework_code = nil\n"
       "setmetatable(_G, { __index = function(_, k) error('lookup of ' .. k) end })",
       "lookup of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    run(c.setup);
    for (const std::string& what : {thrown_what<std::runtime_error>([] { lua_parcel_triage(1, 2); }),
                                    thrown_what<std::runtime_error>([] { lua_rework_code("A", "S", 1); })}) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      EXPECT_EQ(what.rfind("lua: error: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.contains), std::string::npos) << what;
    }
    EXPECT_EQ(lua_gettop(L), 0);
    expect_lock_free();
    // Removes the metatable first, so that an absent hook is simply absent again. The first hook
    // then answers from the script with n, which is 2, and the second, being nil, gives back the
    // code it was passed.
    run("setmetatable(_G, nil) parcel_triage = function(c, n) return n end rework_code = nil");
    EXPECT_EQ(lua_parcel_triage(1, 2), 2);
    EXPECT_EQ(lua_rework_code("A", "S", 4), 4);
  }
}

TEST_F(lua_runtime_test, a_running_script_holds_back_hooks_and_the_api_step_of_other_threads) {
  install_recording_slots();
  // Declared before the futures, so they are destroyed after them. A future from std::async waits
  // for its thread when destroyed, and the threads use these gates.
  gate entered, release;
  luab::set_function(lua_state(), "wait_latch", [&] {
    entered.open();
    release.pass();
  });
  // The hook function is defined after the wait, so an answer of 7 is possible only once the
  // script has moved on. Likewise from_queries ends as "queries" only if the API step follows the
  // script's assignment.
  auto file = script("hold.lua", "wait_latch()\nfrom_queries = 'script'\nfunction parcel_triage() return 7 end\n");
  auto running = std::async(std::launch::async, [&] { lua_slurp(file); });
  // The script must be inside its wait, holding the lock, before the other threads start;
  // otherwise they could get in ahead of it.
  ASSERT_TRUE(entered.wait());
  auto hook = std::async(std::launch::async, [] { return lua_parcel_triage(1, 3); });
  auto api = std::async(std::launch::async, [] { lua_init_api(); });
  // While the script waits, neither may get through.
  EXPECT_FALSE(ready_within(hook, std::chrono::milliseconds(30)));
  // One millisecond is enough, as the API thread has already had the 30 spent on the hook.
  EXPECT_FALSE(ready_within(api, std::chrono::milliseconds(1)));
  release.open();
  running.get();
  EXPECT_EQ(hook.get(), 7) << "the hook ran after the whole file";
  api.get();
  EXPECT_EQ(eval("from_queries"), "queries") << "the API step ran after the whole file";
}

TEST_F(lua_runtime_test, on_the_scripts_own_thread_hooks_slurp_and_the_api_step_pass_through) {
  install_recording_slots();
  auto inner = script("inner.lua", "inner_ran = true\n");
  // Called from the running script, so this thread already holds the lock while it enters the
  // runtime again; a lock that could not be retaken would hang here. The path is captured by value
  // because the function stays in the state after this scope ends.
  luab::set_function(lua_state(), "reenter", [inner] {
    lua_init_api();
    lua_slurp(inner);
    return std::to_string(lua_parcel_triage(4, 3)) + "/" + std::to_string(lua_rework_code("A", "S", 6));
  });
  auto file = script("outer.lua",
                     "function parcel_triage(c, n) return n end\n"
                     "function rework_code(d, s, c) return c + 1 end\n"
                     "from_queries = 'overwritten'\n"
                     "reentered = reenter()\n");
  lua_slurp(file);
  // The first hook returns n, which is 3, and the second returns 6 + 1.
  EXPECT_EQ(eval("reentered"), "3/7");
  EXPECT_EQ(eval("from_queries"), "queries") << "the re-registration put the global back";
  EXPECT_EQ(eval("inner_ran"), "true");
  expect_lock_free();
}

TEST_F(lua_runtime_test, uninit_during_a_hook_lets_it_finish_and_later_calls_answer_the_defaults) {
  gate entered, release;
  luab::set_function(lua_state(), "wait_latch", [&] {
    entered.open();
    release.pass();
  });
  run("function parcel_triage() wait_latch() return 2 end function rework_code() return 9 end");
  auto hook = std::async(std::launch::async, [] { return lua_parcel_triage(5, 3); });
  ASSERT_TRUE(entered.wait());
  // Returns while the hook is still waiting inside Lua on its own thread. If it waited for the
  // hook, the next line would never open the gate and the test would hang.
  lua_uninit();
  release.open();
  EXPECT_EQ(hook.get(), 2);
  // With no state the answers come from the defaults: 1 for a count of 5, 0 for a count of 0, and
  // the code unchanged, where the script would have said 9.
  EXPECT_EQ(lua_parcel_triage(5, 3), 1);
  EXPECT_EQ(lua_parcel_triage(0, 3), 0);
  EXPECT_EQ(lua_rework_code("A", "S", 5), 5);
  expect_lock_free();
}

TEST_F(lua_runtime_test, eight_threads_call_both_hooks_at_once) {
  run("function parcel_triage(c, n) return c % n end\n"
      "function rework_code(d, s, c) return #d + #s + c end");
  std::vector<std::future<bool>> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread returns a verdict instead of asserting, so the expectations are all made on the
    // main thread.
    threads.push_back(std::async(std::launch::async, [t] {
      bool right = true;
      for (int i = 0; i < 200; ++i) {
        right = right && lua_parcel_triage(t * 1000 + i, 7) == (t * 1000 + i) % 7;
        // "dev2" has four characters and "S" one, which gives 5 + i; the comparison would add one
        // for a thread number of two digits. For the first hook, t = 2 and i = 5 give 2005 % 7 =
        // 3.
        right = right && lua_rework_code("dev" + std::to_string(t), "S", i) == 5 + (t >= 10) + i;
      }
      return right;
    }));
  }
  for (auto& t : threads) EXPECT_TRUE(t.get());
  // Calls from different threads share one stack, so one left unbalanced would show here.
  EXPECT_EQ(lua_gettop(lua_state()), 0);
}

TEST_F(lua_runtime_test, json_decode_raises_on_text_that_is_not_json_and_returns_the_value_alone) {
  // The script below uses expect_eq, which comes from these helpers.
  load_checks();
  run(R"lua(
    local ok, message = pcall(JSON.decode, "{")
    expect_eq(ok, false)
    expect_eq(type(message), "string")
    assert(message:find("line 1, column", 1, true), message)
    expect_eq(select('#', JSON.decode("[1]")), 1)
    expect_eq(select('#', pcall(JSON.decode, "null")), 2)
    expect_eq(JSON.decode("null"), nil)
    local back = JSON.decode(JSON.encode({ name = "n", list = { 1, 2.5, "x" }, flag = true }))
    expect_eq(back.name, "n") expect_eq(back.list[2], 2.5) expect_eq(back.list[3], "x") expect_eq(back.flag, true)
  )lua");
}
