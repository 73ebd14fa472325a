// The card's entry points reset by the release while other threads still call the card: every
// reader either reaches the library or meets the empty entry point, none enters the library
// once it is gone, and the buzzer, which does nothing on an unbound card, never fails.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "lua/scriptify.h"
#include "motion/api_comizoa.h"
#include "motion/ka_alarm.h"
#include "motioninit_util.h"
#include "support/lua_test_util.h"
#include "support/release_readers.h"

using namespace motioninit_test;

TEST(card_release, ReadersOnOtherThreadsMeetTheCardOrItsEmptyEntryPoints) {
  machine_home m{"tq05a"};
  ASSERT_TRUE(card_start("{}"));
  lua_init();
  CBotAlarm alarm;
  const int32_t red = conf_alarm_red_o();
  const std::string lua_put = "ok, message = pcall(cmmDoPutOne, " + std::to_string(red) + ", 0)";
  const release_reader readers[] = {
      {"switch", [&] { return answered([&] { _cmmDoPutOne(red, 0); }); }},
      {"read back",
       [&] {
         return answered([&] {
           int32_t state = 0;
           _cmmDoGetOne(red, &state);
         });
       }},
      {"buzzer",
       [&] {
         alarm.Buzz(false);
         return cmm_entry_bound(CMM_ID_cmmDoPutOne);
       }},
      // The Lua state is this reader's alone.
      {"Lua global",
       [&] {
         lua_test::run(lua_put);
         if (lua_test::eval("ok") == "true") return true;
         const std::string message = lua_test::eval("message");
         if (message != "bad_function_call") throw std::runtime_error(message);
         return false;
       }},
  };

  release_under_readers(readers, comizoa_uninit);
  lua_uninit();
}
