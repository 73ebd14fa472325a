// The card's entry points reset by the release while other threads still call the card: every
// reader either reaches the library or meets the empty entry point, none enters the library
// once it is gone, and the buzzer, which does nothing on an unbound card, never fails.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "lua/scriptify.h"
#include "motion/api_comizoa.h"
#include "motion/ka_alarm.h"
#include "motioninit_util.h"
#include "support/lua_test_util.h"
#include "support/wait.h"

using namespace motioninit_test;

namespace {

// One reader of the card: true while the card answers, false once its entry points are empty;
// anything else it meets is thrown on as a failure.
struct card_reader {
  const char* name;
  std::function<bool()> call;
};

bool answered(const std::function<void()>& call) {
  try {
    call();
    return true;
  } catch (const std::bad_function_call&) {
    return false;
  }
}

}  // namespace

TEST(card_release, ReadersOnOtherThreadsMeetTheCardOrItsEmptyEntryPoints) {
  machine_home m{"tq05a"};
  ASSERT_TRUE(card_start("{}"));
  lua_init();
  CBotAlarm alarm;
  const int32_t red = conf_alarm_red_o();
  const std::string lua_put = "ok, message = pcall(cmmDoPutOne, " + std::to_string(red) + ", 0)";
  const card_reader readers[] = {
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

  std::vector<std::atomic<int>> calls(std::size(readers));
  std::vector<std::future<std::string>> ends;
  for (size_t i = 0; i < std::size(readers); ++i) {
    ends.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
      try {
        while (readers[i].call()) {
          ++calls[i];
          if (std::chrono::steady_clock::now() > end) return "still answered at the bound";
        }
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    }));
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : calls)
      if (n.load() < 10) return false;
    return true;
  }));
  comizoa_uninit();
  for (size_t i = 0; i < std::size(readers); ++i) {
    SCOPED_TRACE(readers[i].name);
    ASSERT_TRUE(ready_within(ends[i]));
    EXPECT_EQ(ends[i].get(), "");
  }
  lua_uninit();
}
