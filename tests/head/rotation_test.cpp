// Nozzle rotations on the card library stand-in: the pulses asked for, the speed, angles beyond
// a half turn, nozzles without an axis, the order of queued turns, the shared axis of machine
// code 23, and card errors on the I/O workers.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/io_service.h"
#include "head/ka_nozzle.h"
#include "head_fixture.h"
#include "motion/api_comizoa.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace head_test;
using namespace std::chrono_literals;
using calls = std::vector<std::string>;

namespace {

constexpr int kWarning = 3;
constexpr int kError = 4;

// 3600 pulses per turn (a tenth of a degree per pulse), the I/O service running.
class rotation : public testing::Test {
 protected:
  explicit rotation(const std::string& model = "tq05a") : env(model) {}
  void SetUp() override {
    machine_conf.head_axis_r_ppt = 3600;
    start_wired_card(2);
  }
  std::shared_ptr<CRotateAxis> axis(int number) {
    return std::make_shared<CRotateAxis>(number, machine_conf.head_axis_r_ppt);
  }
  head_env env;
  running_io io;
};

class shared_axis_rotation : public rotation {
 protected:
  shared_axis_rotation() : rotation("tq05e") {}
};

}  // namespace

TEST_F(rotation, turns_ask_for_pulses_with_the_scaled_r_speed) {
  // The R pattern "-1 1.0 1.0 1.0" times axis 4's limits, times the option's factors.
  options_set_motion_cfg_axis_r(triplet_t{0.5, 0.25, 0.75});
  const std::string speed = "cmmCfgSetSpeedPattern(4,-1,10000.0,50000.0,150000.0)";
  CKaNozzle n("Nozzle1", axis(4));
  struct step {
    const char* what;
    std::function<void()> op;
    calls expected;  // speed settings and move starts, in order
    double angle;
  };
  const step steps[] = {
      {"rotate_to(90)", [&] { n.rotate_to(90.0); }, {speed, "cmmSxMoveToStart(4,900.0)"}, 90.0},
      {"rotate_to(30)", [&] { n.rotate_to(30.0); }, {speed, "cmmSxMoveToStart(4,300.0)"}, 30.0},
      {"rotate_by(10) at 30", [&] { n.rotate_by(10.0); }, {"cmmSxMoveToStart(4,400.0)"}, 40.0},
      {"rotate_zero", [&] { n.rotate_zero(); }, {speed, "cmmSxMoveToStart(4,0.0)"}, 0.0},
      {"rotate_to(-45.5)", [&] { n.rotate_to(-45.5); }, {speed, "cmmSxMoveToStart(4,-455.0)"}, -45.5},
      {"rotate_home", [&] { n.rotate_home(); }, {speed, "cmmSxMoveToStart(4,0.0)"}, 0.0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    journal_clear();
    s.op();
    EXPECT_EQ(n.rotate_wait(), 0);
    calls seen;
    for (const auto& c : journal_calls())
      if (c.rfind("cmmCfgSetSpeedPattern(", 0) == 0 || c.rfind("cmmSxMoveToStart(", 0) == 0) seen.push_back(c);
    EXPECT_EQ(seen, s.expected);
    EXPECT_DOUBLE_EQ(n.angle(), s.angle);
  }
}

TEST_F(rotation, an_angle_beyond_a_half_turn_is_logged_and_turned_to) {
  CKaNozzle n("Nozzle1", axis(4));
  for (double a : {200.0, -180.5, 180.0, -180.0}) {
    SCOPED_TRACE(a);
    log_capture log;
    journal_clear();
    n.rotate_to(a);
    n.rotate_wait();
    EXPECT_EQ(count_at(log, kWarning, "rotate degree is over 180 degree: "), std::abs(a) > 180 ? 1 : 0);
    EXPECT_DOUBLE_EQ(n.angle(), a);
  }
  log_capture log;
  n.rotate_to(200.0);
  n.rotate_wait();
  EXPECT_EQ(count_at(log, kWarning, "rotate degree is over 180 degree: 200"), 1);
}

TEST_F(rotation, a_nozzle_without_an_axis_returns_at_once_from_every_turn) {
  CKaNozzle n("Nozzle1", nullptr);
  journal_clear();
  EXPECT_EQ(n.rotate_to(90.0), 0);
  EXPECT_EQ(n.rotate_by(10.0), 0);
  EXPECT_EQ(n.rotate_zero(), 0);
  EXPECT_EQ(n.rotate_wait(), 0);
  n.rotate_home();
  EXPECT_EQ(n.angle(), 0.0);
  EXPECT_TRUE(journal_calls().empty());
}

TEST_F(rotation, queued_turns_run_one_at_a_time_in_request_order) {
  CKaNozzle n("Nozzle1", axis(4));
  calls expected;
  for (int i = 0; i < 40; ++i) {
    const double a = i % 2 ? 1.5 : -1.5;
    n.rotate_to(a);
    expected.push_back(fmt::format("cmmSxMoveToStart(4,{:.1f})", a * 10));
  }
  n.rotate_to(2.5);
  expected.push_back("cmmSxMoveToStart(4,25.0)");
  n.rotate_wait();
  EXPECT_EQ(calls_of("cmmSxMoveToStart"), expected);
  EXPECT_DOUBLE_EQ(n.angle(), 2.5);
}

TEST_F(rotation, turns_and_waits_from_several_threads_end_at_the_last_start) {
  auto shared = axis(4);
  CKaNozzle n("Nozzle1", shared);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        n.rotate_to(t * 10.0 + i);
        if (i % 3 == 0) n.rotate_by(0.5);
        if (i % 4 == 0) n.rotate_wait();
        n.angle();
      }
    });
  for (auto& t : threads) t.join();
  n.rotate_wait();
  // A relative turn may start from an angle read in mid-move, so compare the pulses themselves.
  const Json::Value starts = card_journal("cmmSxMoveToStart");
  ASSERT_FALSE(starts.empty());
  EXPECT_DOUBLE_EQ(starts[starts.size() - 1]["args"][1].asDouble() * 360 / 3600, n.angle());
}

TEST_F(shared_axis_rotation, two_nozzles_on_one_axis_turn_and_wait_from_two_threads) {
  auto shared = axis(3);
  CKaNozzle first("Nozzle1", shared);
  CKaNozzle second("Nozzle2", shared);
  auto work = [](CKaNozzle& n, double base) {
    for (int i = 0; i < 15; ++i) {
      n.rotate_to(base + i);
      n.rotate_wait();
    }
  };
  std::thread a(work, std::ref(first), 10.0);
  std::thread b(work, std::ref(second), -10.0);
  a.join();
  b.join();
  const calls starts = calls_of("cmmSxMoveToStart");
  EXPECT_EQ(starts.size(), 30u);
  EXPECT_EQ(fmt::format("cmmSxMoveToStart(3,{:.1f})", first.angle() * 10), starts.back());
  EXPECT_EQ(first.angle(), second.angle());
}

TEST_F(rotation, card_errors_on_a_worker_are_logged_and_the_worker_lives_on) {
  CKaNozzle n("Nozzle1", axis(4));
  // A refused query counts as a moving axis: the job looks again, then starts.
  for (const char* entry : {"cmmSxIsDone", "cmmSxMoveToStart"})
    card_control_text(fmt::format(R"({{"op":"fault","entry":"{}","code":-5,"times":1}})", entry));
  {
    log_capture log;
    n.rotate_to(10.0);
    n.rotate_wait();
    EXPECT_EQ(count_at(log, kError, "_cmmSxIsDone failed."), 1);
    EXPECT_EQ(count_at(log, kError, "_cmmSxMoveToStart failed."), 1);
    EXPECT_EQ(count_at(log, kWarning, "waiting for rotation axis 4 to come to rest"), 1);
    EXPECT_EQ(count_at(log, kWarning, "rotation axis 4 at rest"), 1);
    EXPECT_EQ(n.angle(), 0.0);  // the refused start moved nothing
  }

  // An entry point that is not bound: the job logs the error and the worker goes on.
  const auto saved = _cmmSxIsDone;
  _cmmSxIsDone = nullptr;
  {
    log_capture log;
    n.rotate_to(20.0);
    // The wait asks the same entry point for the axis's rest, so it fails too.
    EXPECT_THROW(n.rotate_wait(), std::bad_function_call);
    EXPECT_EQ(count_at(log, kError, "rotation of axis 4 failed"), 1);
  }
  _cmmSxIsDone = saved;
  n.rotate_to(30.0);
  n.rotate_wait();
  EXPECT_DOUBLE_EQ(n.angle(), 30.0);
}

TEST_F(rotation, waiting_after_the_io_service_stopped_does_not_wait_for_queued_turns) {
  CKaNozzle n("Nozzle1", axis(4));
  io_service_stop();
  journal_clear();
  n.rotate_to(45.0);
  EXPECT_EQ(n.rotate_wait(), 0);
  EXPECT_TRUE(calls_of("cmmSxMoveToStart").empty());
}

// A turn axis that never comes to rest: the wait for it fails within its bound naming the axis;
// the turn queued behind the stuck one gives up (logged) without holding an I/O worker, so the
// pool runs other jobs meanwhile and stops and joins beside the stuck axis. Started again and
// with the axis stopped, the nozzle turns as before.
TEST_F(rotation, a_stuck_axis_fails_the_wait_by_name_and_holds_no_io_worker) {
  CKaNozzle n("Nozzle1", axis(4));
  card_control_text(R"({"op":"stuck","axis":4,"on":true})");
  log_capture log;
  n.rotate_to(90.0);  // starts and never ends
  n.rotate_to(0.0);   // waits behind it
  std::promise<void> ran;
  boost::asio::post(io_service(), [&] { ran.set_value(); });
  EXPECT_TRUE(ready_within(ran.get_future(), 10s));
  const auto bound = std::chrono::milliseconds(20s);  // the rest bound and some
  raised failure;
  ends_within(bound, "the wait for a stuck axis", [&] { failure = catch_botex([&] { n.rotate_wait(); }); });
  EXPECT_TRUE(failure.thrown);
  EXPECT_NE(failure.info.find("rotation axis 4"), std::string::npos) << failure.info;
  EXPECT_EQ(count_at(log, kError, "rotation axis 4 did not come to rest within 5000 ms; turn to 0 pulses dropped"), 1);
  EXPECT_EQ(calls_of("cmmSxMoveToStart"), calls{"cmmSxMoveToStart(4,900.0)"});

  ends_within(bound, "the stop of the I/O pool beside a stuck axis", [] {
    io_service_stop();
    io_service_thread_join();
  });
  io_service_start();
  card_control_text(R"({"op":"stuck","axis":4,"on":false})");
  ASSERT_EQ(_cmmSxStop(4, 0, 0), 0);
  n.rotate_to(30.0);
  ends_within(bound, "a turn after the axis moves again", [&] { EXPECT_EQ(n.rotate_wait(), 0); });
  EXPECT_DOUBLE_EQ(n.angle(), 30.0);
}
