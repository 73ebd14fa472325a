// The pool for jobs that wait: kept apart from the short jobs, ordered per strand, and started
// again after a stop.
#include "core/blocking_service.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/io_service.h"
#include "support/expect.h"

using namespace std::chrono_literals;

namespace {

TEST(BlockingService, BlockedJobsLeaveTheShortJobsFree) {
  io_service_start();
  blocking_service_start();
  // Every worker of both pools could be tied up by waiting jobs if they shared one pool.
  std::latch release(1);
  const unsigned n = std::max(8u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto strand = blocking_strand_make();
    boost::asio::post(strand, [&] { release.wait(); });
  }
  std::promise<void> short_job;
  boost::asio::post(io_service(), [&] { short_job.set_value(); });
  EXPECT_EQ(short_job.get_future().wait_for(60s), std::future_status::ready);
  release.count_down();
  blocking_service_stop();
  blocking_service_thread_join();
  io_service_stop();
  io_service_thread_join();
}

TEST(BlockingService, AStrandRunsItsJobsOneAtATimeInOrder) {
  blocking_service_start();
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<blocking_strand> strands{blocking_strand_make(), blocking_strand_make()};
  std::latch done(200);
  for (int i = 0; i < 100; ++i)
    for (int s = 0; s < 2; ++s)
      boost::asio::post(strands[s], [&, i, s] {
        if (s == 0) {
          const int now = ++inside;
          most = std::max(most.load(), now);
          std::this_thread::sleep_for(50us);
          std::lock_guard<std::mutex> lock(m);
          order.push_back(i);
          --inside;
        }
        done.count_down();
      });
  done.wait();
  EXPECT_EQ(most.load(), 1);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  blocking_service_stop();
  blocking_service_thread_join();
}

TEST(BlockingService, StartStopAndStartAgain) {
  for (int round = 0; round < 3; ++round) {
    blocking_service_start();
    std::promise<int> ran;
    boost::asio::post(blocking_strand_make(), [&, round] { ran.set_value(round); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(f.get(), round);
    blocking_service_stop();
    blocking_service_thread_join();
    EXPECT_TRUE(blocking_service().stopped());
  }
}

}  // namespace

TEST(IoService, StartStopAndStartAgain) {
  for (int round = 0; round < 3; ++round) {
    io_service_start();
    std::promise<int> ran;
    boost::asio::post(io_service(), [&, round] { ran.set_value(round); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(f.get(), round);
    io_service_stop();
    io_service_thread_join();
  }
}
