// The service probe: it passes with the stand-in manager and fails the bootstrap only when the
// manager refuses the connection.
#include "engine/kip.h"

#include <gtest/gtest.h>

#include "support/expect.h"
#include "support/log_capture.h"

namespace {

// Runs the probe with and without a refusing manager and reads the outcome from the captured log.
// The replaced opener is taken back in TearDown, which also runs when an ASSERT ends a test early.
class kip : public testing::Test {
 protected:
  void TearDown() override { kip_set_manager_open(nullptr); }
  log_capture log;
};

TEST_F(kip, ProbesWithinItsTrace) {
  EXPECT_NO_THROW(kip_boot());
  const auto lines = log.messages();
  // An ASSERT, since the indexing below needs both lines; a passing probe logs nothing between
  // entry and exit.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Entered into:kip_boot"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Exited from:kip_boot"), std::string::npos) << lines[1];
}

TEST_F(kip, ARefusingManagerFailsAndTheNextProbePasses) {
  kip_set_manager_open([] { return false; });
  EXPECT_TRUE(expect_botex(BE_GENERIC, "NULL == schSCManager", [] { kip_boot(); }));
  const auto lines = log.messages();
  // The error adds one line between entry and exit.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Entered into:kip_boot"), std::string::npos);
  EXPECT_NE(lines[1].find("BRAVE [BOT_ERROR::BE_GENERIC] "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("NULL == schSCManager"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Exited from:kip_boot"), std::string::npos) << "also while the error leaves";

  // Back to the default opener: the earlier failure must not stick.
  kip_set_manager_open(nullptr);
  EXPECT_NO_THROW(kip_boot());
}

}  // namespace
