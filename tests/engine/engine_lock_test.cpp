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
