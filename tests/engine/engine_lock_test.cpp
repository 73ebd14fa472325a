// The run engine's lock, its state and the scoped claim of the engine.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/bnw.h"
#include "support/expect.h"

TEST(EngineLock, TheHeldFlagFollowsTheLockAndBusyFollowsTheEngineState) {
  EXPECT_FALSE(qubel_busy_p());
  std::atomic<bool> taken{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<bnw_engine_lock_t> lock(bnw_engine_lock());
    taken = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return taken.load(); }));
  EXPECT_TRUE(bnw_engine_lock().held());
  EXPECT_FALSE(bnw_engine_lock().try_lock());
  // Holding the lock is not a run: only the engine's state makes it busy.
  EXPECT_FALSE(qubel_busy_p());
  release = true;
  holder.join();
  EXPECT_FALSE(bnw_engine_lock().held());
  ASSERT_TRUE(bnw_engine_lock().try_lock());
  EXPECT_TRUE(bnw_engine_lock().held());
  bnw_engine_lock().unlock();
  EXPECT_FALSE(bnw_engine_lock().held());
}

TEST(EngineClaim, OneThreadClaimsNestsOnItselfAndGivesBackAfterARaise) {
  {
    bnw_engine_claim outer;
    ASSERT_TRUE(outer);
    EXPECT_TRUE(qubel_busy_p());
    EXPECT_EQ(bnw_engine_state(), bnw_engine_state_e::claimed);
    {
      bnw_engine_claim inner;  // the same thread: nested
      EXPECT_TRUE(inner);
    }
    EXPECT_TRUE(qubel_busy_p());  // the outer one still holds it
    // Another thread is refused at once.
    bool other = true;
    std::thread([&] { other = static_cast<bool>(bnw_engine_claim()); }).join();
    EXPECT_FALSE(other);
    // Nor can a start be claimed meanwhile.
    EXPECT_FALSE(bnw_engine_detail::begin_start());
  }
  EXPECT_FALSE(qubel_busy_p());
  try {
    bnw_engine_claim claim;
    ASSERT_TRUE(claim);
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(bnw_engine_state(), bnw_engine_state_e::idle);
}

// Only a yielding claim, alone on its thread, passes to a start; the claim then owns nothing, so
// that its end gives back nothing another owner holds by then.
TEST(EngineClaim, AYieldingClaimAloneOnItsThreadPassesToAStart) {
  {
    bnw_engine_claim task;
    EXPECT_FALSE(bnw_engine_detail::begin_start()) << "a task's claim refuses a start";
  }
  {
    bnw_engine_claim route(bnw_engine_claim::kind::yielding_to_start);
    {
      bnw_engine_claim nested;
      EXPECT_FALSE(bnw_engine_detail::begin_start()) << "not while a nested claim holds on";
    }
    bool other = true;
    std::thread([&] { other = bnw_engine_detail::begin_start(); }).join();
    EXPECT_FALSE(other) << "another thread's start";
    ASSERT_TRUE(bnw_engine_detail::begin_start());
    EXPECT_FALSE(route);
    EXPECT_EQ(bnw_engine_state(), bnw_engine_state_e::starting);
    bnw_engine_detail::cancel_start();
    // Claimed by another thread before the route's claim ends: its end leaves that one alone.
    std::thread([] { bnw_engine_detail::begin_start(); }).join();
    EXPECT_FALSE(bnw_engine_claim()) << "no nesting left on this thread";
  }
  EXPECT_EQ(bnw_engine_state(), bnw_engine_state_e::starting);
  bnw_engine_detail::cancel_start();
  {
    bnw_engine_claim outer;
    bnw_engine_claim inner(bnw_engine_claim::kind::yielding_to_start);
    EXPECT_FALSE(bnw_engine_detail::begin_start()) << "a nested claim does not yield";
  }
  EXPECT_FALSE(qubel_busy_p());
}

TEST(EngineClaim, ManyThreadsTryToClaimAndAtMostOneHoldsAtATime) {
  std::atomic<int> inside{0}, most{0}, won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        bnw_engine_claim claim;
        if (!claim) continue;
        ++won;
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(won.load(), 0);
  EXPECT_EQ(most.load(), 1);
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
      if (!bnw_engine_lock().held()) ++false_reads;
    }
  };
  std::thread other(hammer);
  hammer();
  other.join();
  EXPECT_EQ(false_reads.load(), 0);
  EXPECT_FALSE(bnw_engine_lock().held());
}
