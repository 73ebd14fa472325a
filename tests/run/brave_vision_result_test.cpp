// The fixed camera's verdict on a picked chip: the wait for a nozzle's footprint job against
// the machine's vision queue (woken by the test, never by a real limit of 10 s), the count of
// jobs in a row that did not pass, and the correction the socket placing applies.
#include "run/brave_vision_result.h"

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_fixture.h"
#include "options/options.h"
#include "run/brave_hooks.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

using namespace input_test;

namespace {

// Hands prepared footprint jobs to the run through the map of jobs by nozzle, and checks the job
// returned, the count of misses in a row and the correction used for placing. A finished job
// returns at once; an unfinished one is waited for on the queue's condition variable, which the
// tests signal themselves or let run out under a shortened limit. Jobs, corrections, count and
// options are global, so the fixture sets them anew before each test. The helper here builds a job
// processed without error, leaving its result flag to decide between found and not found.
std::shared_ptr<vision_job> finished_job(bool result, double x = 0, double y = 0, double angle = 0) {
  auto j = std::make_shared<vision_job>();
  j->result = result;
  j->x = x;
  j->y = y;
  j->angle = angle;
  j->error = VJ_OK;
  j->processed = true;
  j->module = "footprint";
  return j;
}

// Wakes every waiter of the queue, as the worker does after any job. Taking the lock first
// makes sure a waiter that has logged its wait is really waiting.
void signal_queue(const std::function<void()>& change = {}) {
  const auto queue = ka_procqueue();
  {
    // The change is made under the lock as well, so it cannot slip in between a waiter's test of
    // the job and its going to sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(queue->cv_completion_mutex);
    // Without a change this is a signal for some other job: the waiter wakes, finds its own job
    // unfinished and waits again.
    if (change) change();
  }
  queue->cv_completion.notify_all();
}

class vision_result : public ::testing::Test {
 protected:
  void SetUp() override {
    footprint_jobs.clear();
    brave_nozzle_corrections.clear();
    vision_ng_in_row = 0;
    machine_conf.max_vj_ng = 10;
    options_set_automatic_vision(true);
    options_set_automatic_vision_mode(0);
  }
  void TearDown() override {
    ka_vision_set_wait_limit(std::chrono::milliseconds(0));
    footprint_jobs.clear();
  }

  input_machine machine;
};

}  // namespace

TEST_F(vision_result, AFinishedJobComesBackAtOnceAndANozzleWithoutJobGetsNone) {
  log_capture log;
  const auto job = finished_job(true);
  footprint_jobs[1] = job;
  // Pointers are compared, so the very job stored for the nozzle has to come back.
  EXPECT_EQ(brave::f_vision_result(1), job);
  EXPECT_EQ(brave::f_vision_result(2), nullptr);
  EXPECT_FALSE(log.contains("wait for processed: "));
  EXPECT_TRUE(log.contains("Entered into:brave::f_vision_result"));
  // Without a job the chip is placed as it is.
  const auto r = f_vision_correction(3);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.offset.x(), 0.0);
  EXPECT_EQ(r.offset.y(), 0.0);
  EXPECT_EQ(r.angle, 0.0);
}

TEST_F(vision_result, SignalsForOtherJobsKeepTheWaitGoingUntilItsOwnIsDone) {
  log_capture log;
  auto job = std::make_shared<vision_job>();
  footprint_jobs[1] = job;
  // The call blocks until the job is done, so it runs on a thread of its own while the test sends
  // the signals.
  auto waiter = std::async(std::launch::async, [] { return brave::f_vision_result(1); });
  for (int foreign = 1; foreign <= 2; ++foreign) {
    // The wait line is logged again each time the waiter goes back to waiting. Seeing it before
    // signalling keeps two signals from merging into one wake-up.
    ASSERT_TRUE(eventually([&] { return log.count("wait for processed: 1") >= foreign; }));
    signal_queue();
  }
  // One line from the first wait and one after each of the two foreign signals make three.
  ASSERT_TRUE(eventually([&] { return log.count("wait for processed: 1") >= 3; }));
  // A wait of zero seconds only asks for the state: the call must not have returned yet.
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  signal_queue([&] {
    job->error = VJ_OK;
    job->processed = true;
  });
  ASSERT_TRUE(ready_within(waiter));
  EXPECT_EQ(waiter.get(), job);
  // The line follows each wake-up, not just the last: two foreign signals and its own make three.
  EXPECT_EQ(log.count("there is the processed: 1"), 3);
}

TEST_F(vision_result, AJobNeverFinishedEndsTheRunAndLeavesTheCountAlone) {
  // The shortened limit keeps the test quick. The message checked below still speaks of 10
  // seconds, as its text does not follow the limit.
  ka_vision_set_wait_limit(std::chrono::milliseconds(50));
  footprint_jobs[1] = std::make_shared<vision_job>();
  // A job that never finished has no verdict, so the 3 must be neither raised nor cleared.
  vision_ng_in_row = 3;
  const raised e = catch_botex([] { f_vision_correction(1); });
  EXPECT_EQ(e.code, BE_VISION);
  EXPECT_EQ(e.info, "Vision job 1 not ready, after 10 seconds.");
  EXPECT_EQ(vision_ng_in_row.load(), 3);
}

TEST_F(vision_result, TheInRowCountRaisesAtItsLimitAndStartsAgain) {
  struct row {
    const char* what;
    int limit;
    std::vector<bool> results;
    int raised_at;  // 1-based index of the job that raises; 0: none
    int left;
  };
  // The raise comes when the count reaches the limit, and the count then starts again from 0, so
  // an eleventh failure leaves 1. A pass clears it. With a limit of 0 the cleared count already
  // reaches the limit, so even a pass raises.
  const std::vector<row> table = {
      {"nine fails then a pass", 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0},
      {"ten fails", 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 0},
      {"ten fails then one more", 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 1},
      {"a limit of 0 fails a pass too", 0, {1}, 1, 0},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    vision_ng_in_row = 0;
    machine_conf.max_vj_ng = r.limit;
    int raised_at = 0;
    for (size_t i = 0; i < r.results.size(); ++i) {
      const auto job = finished_job(r.results[i]);
      const raised e = catch_botex([&] { f_vision_ng_in_row(*job); });
      if (!e.thrown) continue;
      EXPECT_EQ(e.code, BE_VISION);
      EXPECT_EQ(e.info, "Continious VJ NGs.");
      // Fails if a second job of the same row raises.
      EXPECT_EQ(raised_at, 0);
      raised_at = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(raised_at, r.raised_at);
    EXPECT_EQ(vision_ng_in_row.load(), r.left);
  }
}

TEST_F(vision_result, ARunStartsWithTheCountThePreviousOneLeft) {
  // Starting and stopping a session drops the footprint jobs but not the count, so misses at the
  // end of one run add to those of the next.
  vision_ng_in_row = 4;
  footprint_jobs[0] = finished_job(true);
  brave_session_start();
  brave_session_stop();
  EXPECT_EQ(vision_ng_in_row.load(), 4);
  EXPECT_TRUE(footprint_jobs.empty());
}

TEST_F(vision_result, TheCorrectionOfEachKindOfJob) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pixel offset is scaled and its sign turned: 10 * 0.06 gives -0.6 in x, and -4 * 0.06 gives
  // 0.24 in y. The angle is taken as it is.
  visiton_footprint()->set_scale(0.06, 0.06);
  struct row {
    const char* what;
    bool vision;
    int mode;
    std::shared_ptr<vision_job> job;
    std::optional<brave_nozzle_correction_t> entry;
    bool ok;
    double x, y, angle;
  };
  // In mode 1 the nozzle's own entry is added: -0.6 + 0.1 = -0.5, 0.24 + 0.2 = 0.44 and 1.5 + 0.5
  // = 2.0. A missing entry, or one not passed, refuses the correction even though the job was
  // found. With vision off the job is ignored and the chip is accepted with no correction.
  const std::vector<row> table = {
      {"vision off", false, 0, finished_job(true, 10, -4, 1.5), {}, true, 0, 0, 0},
      {"a pass", true, 0, finished_job(true, 10, -4, 1.5), {}, true, -0.6, 0.24, 1.5},
      {"not found", true, 0, finished_job(false, 10, -4, 1.5), {}, false, 0, 0, 0},
      {"mode 1 without an entry", true, 1, finished_job(true, 10, -4, 1.5), {}, false, 0, 0, 0},
      {"mode 1 with a passed entry", true, 1, finished_job(true, 10, -4, 1.5), brave_nozzle_correction_t{0.1, 0.2, 0.5, true},
       true, -0.5, 0.44, 2.0},
      {"mode 1 with an entry not passed", true, 1, finished_job(true, 10, -4, 1.5),
       brave_nozzle_correction_t{0.1, 0.2, 0.5, false}, false, 0, 0, 0},
      {"an offset of NaN", true, 0, finished_job(true, nan, -4, 1.5), {}, false, 0, 0, 0},
      {"an angle of infinity", true, 0, finished_job(true, 10, -4, std::numeric_limits<double>::infinity()), {}, false,
       0, 0, 0},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    options_set_automatic_vision(r.vision);
    options_set_automatic_vision_mode(r.mode);
    // Needed for each row, because an entry set by one row or left by a mode 1 lookup would change
    // the next.
    brave_nozzle_corrections.clear();
    if (r.entry) brave_nozzle_corrections[2] = *r.entry;
    footprint_jobs[2] = r.job;
    log_capture log;
    const auto c = f_vision_correction(2);
    EXPECT_EQ(c.ok, r.ok);
    EXPECT_NEAR(c.offset.x(), r.x, 1e-9);
    EXPECT_NEAR(c.offset.y(), r.y, 1e-9);
    EXPECT_EQ(c.offset.z(), 0.0);
    EXPECT_NEAR(c.angle, r.angle, 1e-9);
    EXPECT_EQ(log.contains("blind?? I couldn't find anything."), !r.ok);
    if (!r.ok) EXPECT_TRUE(log.contains("module: footprint"));
    // A lookup in mode 1 leaves an entry behind.
    EXPECT_EQ(brave_nozzle_corrections.count(2), r.vision && r.mode == 1 ? 1u : 0u);
  }
}

TEST_F(vision_result, AFailedMatchingEndsTheRunWithTheServicesTextUnchanged) {
  auto job = finished_job(false);
  // An error from the matching is handled apart from a job that merely found nothing: it ends the
  // run with its own text, and the count stays at 2.
  job->error = VJ_ERROR;
  // The quotes, backslash and braces would show any escaping or formatting applied on the way. The
  // info must carry them unchanged, while the log is compared with the one-line form.
  job->error_string = R"(model "fp" missing\ {x})";
  footprint_jobs[0] = job;
  vision_ng_in_row = 2;
  log_capture log;
  const raised e = catch_botex([] { f_vision_correction(0); });
  EXPECT_EQ(e.code, BE_GENERIC);
  EXPECT_EQ(e.info, job->error_string);
  EXPECT_TRUE(log.contains(as_one_line(std::string("vision error/string: ") + job->error_string)));
  EXPECT_EQ(vision_ng_in_row.load(), 2);
}
