// Scripts on the machine registry: handles compared by object, the nozzle and NG tray views
// that read and write the registry at each access, the checks and the identity.
#include <thread>

#include <gtest/gtest.h>

#include "core/build_info.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine.h"
#include "media/kio_trash_tray.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "machine_fixture.h"
#include "support/lua_checks.h"

using namespace lua_test;

namespace {

// Runs Lua scripts and C++ calls against one machine registry and compares what each side sees.
// The machine is built as a member, so it stands before SetUp creates the Lua state, and each test
// then changes the registry from one side and checks it from the other. Globals set in one script
// stay for later scripts of the same test, because they share one state. Tests that change the
// nozzle list across threads or the machine's code put back a usable value at their end.
class lua_machine_test : public testing::Test {
 protected:
  // Declared before the machine, so it is constructed first and destroyed last: the machine is
  // built and taken down inside this environment.
  machine_test::machine_env env;
  machine_test::built_machine machine;
  void SetUp() override {
    lua_machine_install();
    lua_init();
    load_checks();
  }
  // Runs before the members are destroyed, so handles held by Lua variables are let go while the
  // machine still stands.
  void TearDown() override { lua_uninit(); }
};

}  // namespace

TEST_F(lua_machine_test, handles_views_and_identity) {
  ASSERT_GE(ka_nozzles().size(), 2u);
  const auto first = ka_nozzles()[0];
  const auto second = ka_nozzles()[1];
  // ka_nozzles() gives a copy and ka_nozzles_mut() a view, so the write to live[1] shows in a
  // fresh ka_nozzles() but not in the older copy. The value is argument 3 of the assignment, after
  // the view and the key. The count from select tells "returns nothing" apart from "returns nil",
  // which a plain comparison cannot.
  check(R"lua(
    local head = ka_head()
    expect_eq(head == ka_head(), true)
    local nozzles = ka_nozzles()
    expect_eq(nozzles[1] == ka_nozzles()[1], true)
    expect_eq(nozzles[1] == nozzles[2], false)
    local live = ka_nozzles_mut()
    expect_eq(#live, #nozzles)
    live[1] = ka_nozzles()[2]
    expect_eq(nozzles[1] == ka_nozzles()[1], false, "the copy taken before does not change")
    local before = #live
    expect_error("bad argument #3 (" .. "CKaNozzle" .. " expected, got number)", function() live[1] = 5 end)
    expect_eq(#live, before)
    expect_eq(machine_serial_number(), "D/C")
    expect_eq(machine_init(), nil)
    expect_eq(select("#", machine_init()), 0)
    expect_eq(machine_start_time() == machine_start_time(), true)
    expect_eq(qubel_busy_p(), false)
  )lua");
  EXPECT_EQ(ka_nozzles()[0], second);
  EXPECT_EQ(eval("#ka_nozzles()"), std::to_string(ka_nozzles().size()));
  (void)first;
}

TEST_F(lua_machine_test, views_see_later_changes_and_refuse_wrong_kinds) {
  const auto trays = ka_trashtrays();
  run("trays = ka_trashtrays() before = #trays");
  auto added = std::make_shared<CTrashTray>("NG9", "NG9");
  ka_trashtrays_update([&](auto& list) { list.push_back(added); });
  // Assigning nil to the last index removes the entry, which brings the list back to its first
  // length. A write at #trays + 2 would leave a gap and is refused.
  check(R"lua(
    expect_eq(#trays, before + 1, "the view reads the registry at each access")
    expect_eq(trays[#trays] == ka_trashtrays()[#trays], true)
    local n = 0
    for i, t in pairs(trays) do n = n + 1 end
    expect_eq(n, #trays)
    expect_error("bad argument #3 (CTrashTray expected, got CKaNozzle)", function() trays[1] = ka_nozzles()[1] end)
    expect_error("index out of range", function() trays[#trays + 2] = trays[1] end)
    expect_error("bad index: integer expected", function() trays.x = trays[1] end)
    trays[#trays] = nil
    expect_eq(#trays, before)
    expect_eq(ka_fp0r(), nil, "this model has no PLC link")
  )lua");
  EXPECT_EQ(ka_trashtrays(), trays);
}

// A script writing through the view while another thread changes the same list: each change
// is one step under the registry's lock, so none is lost.
TEST_F(lua_machine_test, view_writes_lose_no_change_made_meanwhile) {
  const auto nozzles = ka_nozzles();
  ASSERT_GE(nozzles.size(), 2u);
  constexpr int appends = 2000;
  // The script opens the first gate just before its write loop and leaves the loop once the second
  // is open, so the appends run while the view is being written.
  gate writing, appended;
  luab::set_function(lua_state(), "writing", [&] { writing.open(); });
  luab::set_function(lua_state(), "appended", [&] { return appended.is_open(); });
  std::thread other([&] {
    writing.pass();
    for (int i = 0; i < appends; ++i) ka_nozzles_update([&](auto& list) { list.push_back(nozzles[0]); });
    appended.open();
  });
  check(R"lua(
    local live, spare = ka_nozzles_mut(), ka_nozzles()[2]
    writing()
    repeat live[1] = spare until appended()
  )lua");
  other.join();
  // The script replaces entry 1 and never changes the length, so two nozzles must end as 2002. A
  // write that stored back an older list would drop appends and give less.
  EXPECT_EQ(ka_nozzles().size(), nozzles.size() + appends);
  ka_nozzles_set(nozzles);
}

TEST_F(lua_machine_test, identity_errors_and_the_checks_all_good) {
  check(R"lua(
    expect_eq(avatar_bodycheck() == avatar_action_guard(), true)
    expect_eq(machine_code_init(), nil)
  )lua");
  // An unknown code must raise when the name is asked for. The build's own code is put back before
  // the program name is tried, so the next error comes from the name alone.
  machine_agent_code_override(99);
  check(R"lua(expect_error("bad key 99;", machine_agent_name_short))lua");
  machine_agent_code_override(build_distributor_code());
  machine_set_argv0("/opt/kestrane/bin/tq99zz");
  check(R"lua(expect_error("bad key tq99zz;", machine_code_init))lua");
  machine_set_argv0("/opt/kestrane/bin/tq05a");
  machine_code_init();
}

TEST(lua_machine_bodycheck, a_servo_alarm_reaches_the_script_and_the_log) {
  machine_test::machine_env env("tq05a", machine_test::card::sim);
  head_test::start_guarded_card(model_row_of(machine_code())->nozzles);
  machine_conf.machine_air_ensure = false;
  machine_conf.machine_door_ensure = false;
  lua_machine_install();
  lua_init();
  load_checks();
  run("all_good = avatar_bodycheck()");
  head_test::card_flag("servo_alarm.2", true);
  // Capture starts after the alarm is set and before the check runs, so the count of one belongs
  // to this single body check.
  log_capture log;
  check(R"lua(
    alarmed = avatar_bodycheck()
    expect_eq(alarmed == all_good, false)
  )lua");
  EXPECT_EQ(head_test::count_at(log, klog::error, "Servo 2: "), 1);
  check("expect_eq(avatar_action_guard() == alarmed, true)");
  head_test::card_flag("servo_alarm.2", false);
  check("expect_eq(avatar_bodycheck() == all_good, true)");
  lua_uninit();
}
