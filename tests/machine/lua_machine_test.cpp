// Scripts on the machine registry: handles compared by object, the nozzle and NG tray views
// that read and write the registry at each access, the checks and the identity.
#include <gtest/gtest.h>

#include "core/machine_id.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine.h"
#include "machine_fixture.h"
#include "support/lua_checks.h"

using namespace lua_test;

namespace {

class lua_machine_test : public testing::Test {
 protected:
  machine_test::machine_env env;
  machine_test::built_machine machine;
  void SetUp() override {
    lua_machine_install();
    lua_init();
    load_checks();
  }
  void TearDown() override { lua_uninit(); }
};

}  // namespace

TEST_F(lua_machine_test, handles_views_and_identity) {
  ASSERT_GE(ka_nozzles().size(), 2u);
  const auto first = ka_nozzles()[0];
  const auto second = ka_nozzles()[1];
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
  (void)first;
}
