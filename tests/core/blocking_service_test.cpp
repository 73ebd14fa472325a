// The pool for jobs that wait: kept apart from the short jobs, ordered per strand, a lane that
// keeps its jobs to their share of the workers, and started again after a stop.
#include "core/blocking_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/io_service.h"
#include "support/expect.h"
#include "support/wait.h"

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

// Lane jobs that hold their worker until let go.
struct held_jobs {
  std::mutex m;
  std::condition_variable cv;
  bool let_go = false;  // under m
  size_t in = 0;        // under m

  void post(size_t count) {
    for (size_t i = 0; i < count; ++i)
      blocking_lane_post([this] {
        std::unique_lock<std::mutex> lock(m);
        ++in;
        cv.notify_all();
        cv.wait(lock, [&] { return let_go; });
      });
  }
  bool in_at_least(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return wait_scaled(cv, lock, std::chrono::seconds(60), [&] { return in >= n; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      let_go = true;
    }
    cv.notify_all();
  }
};

TEST(BlockingLane, AFullLaneLeavesAWorkerForEveryStrandThatWaits) {
  blocking_service_start();
  held_jobs lane;
  lane.post(3 * blocking_lane_width);
  ASSERT_TRUE(lane.in_at_least(blocking_lane_width));
  // Eight feeders' steps that wait at once, as many as the pool keeps workers for beside the lane.
  std::latch steps_in(8);
  std::latch steps_out(1);
  for (int i = 0; i < 8; ++i)
    boost::asio::post(blocking_strand_make(), [&] {
      steps_in.count_down();
      steps_out.wait();
    });
  std::promise<void> all_in;
  // Watched from beside, so that a step left behind the lane fails the test instead of hanging it.
  std::thread watcher([&] {
    steps_in.wait();
    all_in.set_value();
  });
  EXPECT_TRUE(ready_within(all_in.get_future()));
  {
    std::lock_guard<std::mutex> lock(lane.m);
    EXPECT_EQ(lane.in, blocking_lane_width);
  }
  lane.release();
  watcher.join();
  steps_out.count_down();
  EXPECT_TRUE(lane.in_at_least(3 * blocking_lane_width));
  blocking_service_stop();
  blocking_service_thread_join();
}

TEST(BlockingLane, OneFreePlaceRunsTheWaitingJobsOneAtATimeInTheOrderPosted) {
  blocking_service_start();
  held_jobs lane;
  lane.post(blocking_lane_width - 1);
  ASSERT_TRUE(lane.in_at_least(blocking_lane_width - 1));
  std::mutex m;
  std::vector<int> order;
  int inside = 0, most = 0;
  std::latch done(100);
  for (int i = 0; i < 100; ++i)
    blocking_lane_post([&, i] {
      {
        std::lock_guard<std::mutex> lock(m);
        most = std::max(most, ++inside);
      }
      std::this_thread::sleep_for(50us);
      {
        std::lock_guard<std::mutex> lock(m);
        --inside;
        order.push_back(i);
      }
      done.count_down();
    });
  done.wait();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most, 1);
  lane.release();
  blocking_service_stop();
  blocking_service_thread_join();
}

TEST(BlockingLane, JobsPostedFromSeveralThreadsAllRunNeverMoreThanTheWidthAtOnce) {
  blocking_service_start();
  constexpr int threads = 4, each = 300;
  std::atomic<int> inside{0}, most{0};
  std::latch done(threads * each);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < each; ++i)
        blocking_lane_post([&] {
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(20us);
          --inside;
          done.count_down();
        });
    });
  for (auto& p : posters) p.join();
  done.wait();
  EXPECT_LE(most.load(), static_cast<int>(blocking_lane_width));
  blocking_service_stop();
  blocking_service_thread_join();
}

TEST(BlockingLane, JobsLeftWaitingAtAStopRunOnceThePoolStartsAgain) {
  blocking_service_start();
  held_jobs lane;
  lane.post(blocking_lane_width);
  ASSERT_TRUE(lane.in_at_least(blocking_lane_width));
  std::promise<void> ran;
  blocking_lane_post([&] { ran.set_value(); });
  auto later = ran.get_future();
  blocking_service_stop();
  lane.release();
  blocking_service_thread_join();
  EXPECT_NE(later.wait_for(0s), std::future_status::ready);
  blocking_service_start();
  EXPECT_TRUE(ready_within(later));
  // The lane's count came back with the held jobs: its whole width is free again.
  held_jobs again;
  again.post(blocking_lane_width);
  EXPECT_TRUE(again.in_at_least(blocking_lane_width));
  again.release();
  blocking_service_stop();
  blocking_service_thread_join();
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
