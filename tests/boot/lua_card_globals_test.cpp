// The card's entry points in the boot's own Lua state: the site's motion set-up script, which
// runs after the state is made and before the scripts' API is added, sees every card global
// and no action global; the state after the initialisation still has them all.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "boot/brellund.h"
#include "boot/lua_registrations.h"
#include "brellund_fixture.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion_init.h"
#include "support/lua_test_util.h"

using boot_test::machine_home;
using namespace lua_test;

TEST(BootLuaState, MotionSetUpScriptSeesTheCardGlobalsButNoAction) {
  machine_home home("tq05a");
  // Every area's registrations, as the boot installs them before anything else.
  lua_registrations_install();
  // What the set-up script saw, kept in globals for the test to read.
  std::ofstream(motion_ems_path().string()) << R"lua(
set_up_saw = {}
set_up_actions = 0
for name, value in pairs(_G) do
  if name:match("^cmm") then set_up_saw[name] = type(value) end
  if name:match("^action_") then set_up_actions = set_up_actions + 1 end
end
)lua";
  brellund_bootstrap();
  brellund_init();

  int functions = 0;
  for (int id = 0; id < CMM_ENTRY_COUNT; ++id) {
    const std::string name = cmm_entry_name(id);
    const std::string expected = name == "cmmIntHandlerSetup" ? "nil" : "function";
    EXPECT_EQ(eval("set_up_saw." + name), expected) << name;
    EXPECT_EQ(type_of(name), expected) << name;
    if (expected == "function") ++functions;
  }
  EXPECT_EQ(functions, 308);
  EXPECT_EQ(eval("set_up_actions"), "0");
  // The actions came with the API, after the set-up script.
  EXPECT_FALSE(globals_with("action_").empty());
}
