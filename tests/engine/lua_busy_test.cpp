// The scripts' busy query, handed to the machine's bindings by the boot links: true while a
// run's body is under way, false before and after.
#include <memory>

#include <gtest/gtest.h>

#include "engine/bnw.h"
#include "engine/bnw_links.h"
#include "engine_test_util.h"
#include "machine/lua_machine.h"
#include "machine/machine_fixture.h"
#include "motion/ka_alarm.h"
#include "support/gate.h"
#include "support/lua_checks.h"

TEST(lua_busy, a_script_sees_the_engine_busy_while_a_run_body_waits) {
  machine_test::machine_env env("tq05a", machine_test::card::sim);
  ka_alarm_set(std::make_shared<CBotAlarm>());
  bnw_semaphore_clear();
  bnw_boot_links_install();
  lua_machine_install();
  lua_init();
  lua_test::load_checks();
  lua_test::check("expect_eq(qubel_busy_p(), false)");
  gate hold, entered;
  ASSERT_TRUE(engine_test::start("cali", [&] {
    entered.open();
    hold.wait();
  }));
  ASSERT_TRUE(entered.wait());
  lua_test::check("expect_eq(qubel_busy_p(), true)");
  hold.open();
  bnw_release();
  lua_test::check("expect_eq(qubel_busy_p(), false)");
  lua_uninit();
  ka_alarm_set(nullptr);
}
