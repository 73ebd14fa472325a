// Guarded steps: every step runs whatever the ones before it threw, each failure is logged with
// where it happened, and the first one leaves at the end.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/botex.h"
#include "records/guarded_steps.h"
#include "support/expect.h"
#include "support/log_capture.h"

namespace guarded_steps_test {

// The five steps throw a standard exception, a botex error, a bare int, an exception already
// reported, and nothing, so each way a step can end is passed through once.
TEST(guarded_steps, EveryStepRunsEachFailureIsLoggedAndTheFirstLeavesAtTheEnd) {
  log_capture log;
  std::vector<std::string> ran;
  guarded_steps steps("closing");
  steps.run("card", [&] {
    ran.push_back("card");
    throw std::runtime_error("card gone");
  });
  steps.run("records", [&] {
    ran.push_back("records");
    BOTEX_THROW(BE_SQLITE, botex_info_json("locked"));
  });
  // A step without a name logs under the context alone, and an int has no message, which gives
  // "closing: unknown exception".
  steps.run([&] {
    ran.push_back("unnamed");
    throw 7;
  });
  // run_logged is for a failure that was already reported: it is caught like the others but adds
  // no line of its own.
  steps.run_logged([&] {
    ran.push_back("logged");
    throw std::runtime_error("said already");
  });
  steps.run("last", [&] { ran.push_back("last"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"card", "records", "unnamed", "logged", "last"}));
  EXPECT_EQ(log.count("closing: card: card gone"), 1);
  EXPECT_EQ(log.count("closing: records: "), 1);
  EXPECT_EQ(log.count("closing: unknown exception"), 1);
  EXPECT_EQ(log.count("said already"), 0);
  EXPECT_TRUE(steps.failed());
  // The exception leaves with its original type and text, not as the botex error or the int thrown
  // after it.
  try {
    steps.finish();
    ADD_FAILURE() << "the first failure did not leave";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "card gone");
  }
  // Raised once: the steps are clear again.
  EXPECT_FALSE(steps.failed());
  EXPECT_NO_THROW(steps.finish());
}

TEST(guarded_steps, WithoutAContextTheLineIsTheFailureItselfAndAFirstLoggedFailureIsKept) {
  log_capture log;
  guarded_steps steps;
  // This failure writes no line here yet still counts as the first, so finish raises it with
  // BE_GENERIC and "second" is only logged.
  steps.run_logged([] { BOTEX_THROW(BE_GENERIC, botex_info_json("first")); });
  steps.run([] { throw std::runtime_error("second"); });
  EXPECT_EQ(log.count("second"), 1);
  const auto r = catch_botex([&] { steps.finish(); });
  EXPECT_EQ(r.code, BE_GENERIC);
}

}  // namespace guarded_steps_test
