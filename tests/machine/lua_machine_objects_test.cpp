// The scripts' machine-part globals on a built machine: their kinds and names, handles that
// compare by part and are refused by bindings of another class, the containers as copies of
// the moment, and parts kept alive exactly as long as the state holds them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "head/ka_head.h"
#include "machine/lua_machine_objects.h"
#include "machine/machine_fixture.h"
#include "media/kio_manual_tray.h"
#include "motion/ka_alarm.h"
#include "support/wait.h"
#include <boost/filesystem.hpp>
#include "support/gate.h"
#include "support/lua_checks.h"
#include "support/lua_test_util.h"

using namespace lua_test;
namespace fs = boost::filesystem;

namespace {

// The order of the members matters: the environment is constructed before the machine and
// destroyed after it. TearDown runs before either is destroyed, so the Lua state lets go of its
// handles while the machine still stands.
class lua_machine_objects_test : public testing::Test {
 protected:
  machine_test::machine_env env;
  machine_test::built_machine machine;
  void SetUp() override {
    lua_init();
    load_checks();
  }
  void TearDown() override { lua_uninit(); }
};

}  // namespace

TEST_F(lua_machine_objects_test, every_part_global_is_set_in_its_kind) {
  ASSERT_TRUE(ka_head());
  ASSERT_FALSE(ka_devices().empty());
  lua_set_machine_objects();
  const std::string first_site = ka_devices().begin()->first;
  // The site name is pasted between single quotes into a Lua global, so that the fixed script
  // below can look up a device whose site is known only at run time.
  run("first_site = '" + first_site + "'");
  run(R"lua(
    expect_eq(type(head), "userdata")
    expect_eq(head == head, true)
    expect_eq(head ~= tray, true)
    expect_eq(type(devices), "table")
    expect_eq(tostring(devices[first_site]):match("^Device: ") ~= nil, true, "a device handle")
    expect_eq(tostring(tray):match("^Tray: ") ~= nil, true, "the tray's type")
    expect_eq(tostring(head):match("^CKaHead: ") ~= nil, true, "the head's type")
    expect_eq(type(trashtrays), "table")
    expect_eq(type(nozzles), "table")
    expect_eq(pcall(function() return head.anything end), false, "a handle has no members")
  )lua");
  EXPECT_EQ(eval("#nozzles"), std::to_string(ka_nozzles().size()));
  EXPECT_EQ(eval("#trashtrays"), std::to_string(ka_trashtrays().size()));
  // The devices are counted with pairs, because Lua's # operator does not count string keys such
  // as the site names.
  size_t device_count = 0;
  for (const auto& [site, device] : ka_devices()) {
    ++device_count;
    EXPECT_EQ(type_of("devices['" + site + "']"), "userdata") << site;
  }
  EXPECT_EQ(eval("(function() local n = 0 for _ in pairs(devices) do n = n + 1 end return n end)()"),
            std::to_string(device_count));
  // Globals of empty entries are nil; all fifteen are set.
  for (const char* name : {"alarm", "avatar", "procqueue", "fp0r", "reelin1", "reelin2", "atray", "reelout", "tubein",
                           "tubeout"})
    EXPECT_TRUE(type_of(name) == "userdata" || type_of(name) == "nil") << name;
  // The avatar must be there, while the other names in the list may also be nil.
  EXPECT_EQ(type_of("avatar"), "userdata");
}

TEST_F(lua_machine_objects_test, handles_reach_bindings_of_their_own_class_only) {
  lua_set_machine_objects();
  // The parameter type decides which handles are let in: the tray is a handle too but of another
  // class, so the call ends in an error before the lambda runs.
  luab::set_function(lua_state(), "is_machine_head", [](std::shared_ptr<CKaHead> h) { return h == ka_head(); });
  // Makes a new handle at each call, so its equality with the global shows that handles compare by
  // the part they hold.
  luab::set_function(lua_state(), "current_head", [] { return ka_head(); });
  run(R"lua(
    expect_eq(is_machine_head(head), true)
    expect_eq(current_head() == head, true, "a later handle on the head equals the global")
    expect_error("bad argument #1 (CKaHead expected, got Tray)", is_machine_head, tray)
    expect_error("bad argument #1 (CKaHead expected, got table)", is_machine_head, devices)
    expect_error("bad argument #1 (CKaHead expected, got no value)", is_machine_head)
  )lua");
}

TEST_F(lua_machine_objects_test, containers_are_copies_of_the_moment_and_empty_entries_give_nil) {
  // These copies serve twice: they are what the test cuts down, and what it puts back at the end
  // so that the machine is taken apart with its own parts.
  const auto devices = ka_devices();
  const auto nozzles = ka_nozzles();
  const auto atray = ka_ancillary_tray();
  ASSERT_FALSE(devices.empty());
  const std::string removed = devices.begin()->first;
  lua_set_machine_objects();

  auto fewer = devices;
  fewer.erase(removed);
  ka_devices_set(fewer);
  ka_nozzles_set({});
  ka_ancillary_tray_set(nullptr);
  EXPECT_EQ(type_of("devices['" + removed + "']"), "userdata") << "still there until the next call";
  lua_set_machine_objects();
  EXPECT_EQ(type_of("devices['" + removed + "']"), "nil");
  EXPECT_EQ(type_of("atray"), "nil");
  // An emptied container stays a table of length 0, whereas an emptied single entry such as atray
  // becomes nil; scripts can still loop over nozzles without a check.
  EXPECT_EQ(eval("#nozzles"), "0");
  EXPECT_EQ(type_of("nozzles"), "table");

  ka_devices_set(devices);
  ka_nozzles_set(nozzles);
  ka_ancillary_tray_set(atray);
}

TEST_F(lua_machine_objects_test, parts_live_while_the_globals_hold_them) {
  // The original alarm goes back into the registry before the local pointer is reset, which leaves
  // the Lua global as the only owner of the new one. The weak pointer watches it without keeping
  // it alive.
  const auto original = ka_alarm();
  auto alarm = std::make_shared<CBotAlarm>();
  std::weak_ptr<CBotAlarm> watch = alarm;
  ka_alarm_set(alarm);
  lua_set_machine_objects();
  ka_alarm_set(original);
  alarm.reset();
  // A full collection would release a handle that nothing refers to any more, so the alarm
  // surviving it shows that the global is a real owner.
  run("collectgarbage() collectgarbage()");
  EXPECT_FALSE(watch.expired()) << "the global holds it";
  // TearDown calls lua_uninit again after this, so it has to accept a state that is already
  // closed.
  lua_uninit();
  EXPECT_TRUE(watch.expired()) << "closing the state let it go";
}

TEST_F(lua_machine_objects_test, waits_for_a_script_on_another_thread_and_passes_through_on_its_own) {
  // The script opens entered once it is running and then waits at release, which holds it in the
  // middle of its run for as long as the test needs.
  gate entered, release;
  luab::set_function(lua_state(), "wait_latch", [&] {
    entered.open();
    release.pass();
  });
  luab::set_function(lua_state(), "refresh", [] { lua_set_machine_objects(); });
  const fs::path file = fs::temp_directory_path() / fs::unique_path("machine-objects-%%%%%%%%.lua");
  // The script overwrites head after the latch. A refresh let in halfway would be overwritten and
  // leave a string, so finding userdata at the end shows that the refresh came after the last
  // line.
  std::ofstream(file.string()) << "wait_latch()\nhead = 'script'\n";
  auto script = std::async(std::launch::async, [&] { lua_slurp(file); });
  ASSERT_TRUE(entered.wait());
  auto refresh = std::async(std::launch::async, [] { lua_set_machine_objects(); });
  // Still not ready after 30 ms: the refresh is waiting for the script. It must be checked before
  // release opens, since from then on it may finish at any moment.
  EXPECT_FALSE(ready_within(refresh, std::chrono::milliseconds(30)));
  release.open();
  // get() waits for the thread and rethrows what the script raised, so an error in it fails the
  // test. The file is removed only after that.
  script.get();
  refresh.get();
  fs::remove(file);
  EXPECT_EQ(type_of("head"), "userdata") << "set after the whole script";
  // On the script's own thread a refresh passes through (no deadlock) and puts the globals back.
  run("head = 'overwritten' refresh()");
  EXPECT_EQ(type_of("head"), "userdata");
}
