// The hand-over token and the busy state: the run's hand-over point, a correction with no run,
// a run that starts while a correction holds the token, and many threads posting and waiting.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "machine/ka_device_tq02.h"
#include "media/media_fixture.h"
#include "handover_fixture.h"
#include "run/bnw_automatic.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace run_test;

TEST(handover, TheProgramStartsWithAFreeTokenAndTheVariantDeviceUsesItOnceLinked) {
  EXPECT_EQ(handover_token.count(), 1);
  EXPECT_FALSE(BusyState.load());
  stop_flag stop;
  // Not linked yet: the device works as in a program without a run, on a token of its own.
  BusyState.exchange(true);
  EXPECT_FALSE(tq02_handover().run_parked());
  EXPECT_TRUE(tq02_handover().wait(stop));
  EXPECT_EQ(handover_token.count(), 1);
  tq02_handover().post();
  BusyState.exchange(false);

  handover_link_install();
  EXPECT_TRUE(tq02_handover().wait(stop));
  EXPECT_EQ(handover_token.count(), 0);
  // Held: a stopped wait gives up and takes nothing.
  stop.request();
  EXPECT_FALSE(tq02_handover().wait(stop));
  tq02_handover().post();
  EXPECT_EQ(handover_token.count(), 1);
  BusyState.exchange(true);
  EXPECT_TRUE(tq02_handover().run_parked());
  BusyState.exchange(false);
  tq02_handover_install(nullptr);
}

TEST(handover, ACycleStartWithNoCorrectionPendingHandsOverAndTakesBack) {
  log_capture log;
  run_holds_token run;
  ASSERT_EQ(handover_token.count(), 0);
  busy_state_enter();
  EXPECT_TRUE(BusyState.load());
  relinquish_enter();
  EXPECT_EQ(handover_token.count(), 1);
  relinquish_leave();
  busy_state_leave();
  EXPECT_FALSE(BusyState.load());
  EXPECT_EQ(handover_token.count(), 0);
  EXPECT_EQ(handover_lines(log), (std::vector<std::string>{" + BusyState + ", " ++ BusyState ++ ", " + relinquish + ",
                                                            " ++ relinquish ++ ", " -- relinquish -- ",
                                                            " - relinquish - ", " -- BusyState -- ",
                                                            " - BusyState - "}));
}

TEST(handover, ACorrectionWithNoRunTakesTheTokenAtOnceAndTouchesNothing) {
  media_test::media_env env("tq02");
  log_capture log;
  // No head and no nozzle in the registry: any head work would end in the error line.
  CKaDevice_brellund device("A1");
  device.__correct__({{"M1", false}, {"M2", false}});
  EXPECT_EQ(handover_token.count(), 1);
  EXPECT_TRUE(log.contains("A1: trying to lock handler mutex, and do the work."));
  EXPECT_TRUE(log.contains("A1: relinquish to next waiter."));
  EXPECT_FALSE(log.contains("all errors inside correction procedure are ignored."));
}

TEST(handover, ARunStartedWhileAnotherHolderHasTheTokenWaitsForItsPost) {
  handover_token.wait();  // a correction's hold
  std::atomic<bool> started{false};
  std::thread run([&] {
    handover_token.wait();
    started = true;
    handover_token.post();
  });
  // The run cannot have started: nobody has posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(started.load());
  handover_token.post();
  run.join();
  EXPECT_TRUE(started.load());
  EXPECT_EQ(handover_token.count(), 1);
}

TEST(handover, ThreadsPostingAndWaitingManyTimesEndWhereTheyStarted) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        handover_token.wait();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        handover_token.post();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(handover_token.count(), 1);
  // Count 1: one holder at a time.
  EXPECT_EQ(most.load(), 1);

  // A token of count 2 lets two in, never three.
  spin_token two(2);
  std::atomic<int> in_two{0}, most_two{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        two.wait();
        const int now = ++in_two;
        int seen = most_two.load();
        while (now > seen && !most_two.compare_exchange_weak(seen, now)) {
        }
        --in_two;
        two.post();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(two.count(), 2);
  EXPECT_LE(most_two.load(), 2);
}
