// The hand-over token's waits: the plain one that never gives up and the one that a stop ends,
// alone and with several threads on one token.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sleep.h"
#include "core/spin_token.h"

TEST(spin_token, TheStoppableWaitTakesAFreeCountAndGivesUpOnlyWhenStopped) {
  spin_token token{1};
  stop_flag stop;
  EXPECT_TRUE(token.wait(stop));
  EXPECT_EQ(token.count(), 0);

  // Nothing free: the waiter spins until the stop, then returns false with nothing taken.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = token.wait(stop) ? 1 : 0; });
  stop.request();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(token.count(), 0);

  // A stop already raised wins over a free count.
  token.post();
  EXPECT_FALSE(token.wait(stop));
  EXPECT_EQ(token.count(), 1);

  // Lowered again, the flag lets the wait take the count.
  stop.clear();
  EXPECT_TRUE(token.wait(stop));
  EXPECT_EQ(token.count(), 0);
}

TEST(spin_token, AWaiterWithAStopStillTakesAPostedCount) {
  spin_token token{0};
  stop_flag stop;
  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = token.wait(stop); });
  token.post();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(token.count(), 0);
  EXPECT_FALSE(stop.requested());
}

TEST(spin_token, ThreadsWaitingBothWaysAndAStopLoseNoCount) {
  spin_token token{1};
  stop_flag never;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  const auto hold = [&] {
    if (inside.fetch_add(1) != 0) overlap = true;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          token.wait();
        } else {
          ASSERT_TRUE(token.wait(never));
        }
        hold();
        token.post();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(token.count(), 1);

  // Several stoppable waiters on a held token all end at one stop.
  ASSERT_TRUE(token.wait(never));
  stop_flag stop;
  std::atomic<int> gave_up{0};
  threads.clear();
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      if (!token.wait(stop)) ++gave_up;
    });
  stop.request();
  for (auto& t : threads) t.join();
  EXPECT_EQ(gave_up.load(), 4);
  EXPECT_EQ(token.count(), 0);
}
