// The run engine's lock and the busy query read from its held flag.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/bnw.h"
#include "support/expect.h"

TEST(EngineLock, BusyWhileAnotherThreadHoldsTheLock) {
  EXPECT_FALSE(qubel_busy_p());
  std::atomic<bool> taken{false}, release{false};
  std::thread engine([&] {
    std::lock_guard<bnw_engine_lock_t> lock(bnw_engine_lock());
    taken = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return taken.load(); }));
  EXPECT_TRUE(qubel_busy_p());
  EXPECT_FALSE(bnw_engine_lock().try_lock());
  release = true;
  engine.join();
  EXPECT_FALSE(qubel_busy_p());
  // Taken again once given back.
  ASSERT_TRUE(bnw_engine_lock().try_lock());
  EXPECT_TRUE(qubel_busy_p());
  bnw_engine_lock().unlock();
  EXPECT_FALSE(qubel_busy_p());
}

// Each holder finds the flag set for as long as it holds the lock, however the two threads
// hand it over: a flag cleared after the unlock would wipe the next holder's.
TEST(EngineLock, HolderAlwaysSeesTheFlagSet) {
  constexpr int rounds = 200000;
  std::atomic<int> false_reads{0};
  auto hammer = [&] {
    for (int i = 0; i < rounds; ++i) {
      std::lock_guard<bnw_engine_lock_t> lock(bnw_engine_lock());
      if (!qubel_busy_p()) ++false_reads;
    }
  };
  std::thread other(hammer);
  hammer();
  other.join();
  EXPECT_EQ(false_reads.load(), 0);
  EXPECT_FALSE(qubel_busy_p());
}
