// What happens to parts still held by statics when the process exits.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "core/debug.h"
#include "core/shared_slot.h"

namespace {

// Says on stderr whether its destructor still found the logging core, and logs.
struct exit_part {
  ~exit_part() {
    std::fputs(klog::enabled(klog::fatal) ? "released with the log open\n" : "released after the log\n", stderr);
    BOT_LOG(fatal) << "exit part released";
  }
};

// Made before the logging core, as the registries are: their own destructors run after the
// core's.
registry_slot<exit_part> g_exit_slot;
shared_slot<exit_part> g_plain_slot;

}  // namespace

TEST(RegistrySlotDeathTest, PartLeftAtExitGoesBeforeTheLogCore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_exit_slot.set(std::make_shared<exit_part>());
        BOT_LOG(info) << "exiting";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "released with the log open");
}

// A part only a plain static holds goes after the core: its record is dropped, no crash.
TEST(LogCoreDeathTest, RecordAfterTheCoreIsGoneIsDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_plain_slot.set(std::make_shared<exit_part>());
        BOT_LOG(info) << "exiting";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "released after the log");
}
