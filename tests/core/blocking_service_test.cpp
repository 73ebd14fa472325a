// The pool for jobs that wait: kept apart from the short jobs, ordered per strand, a lane that
// keeps its jobs to their share of the workers, and started again after a stop.
#include "core/blocking_service.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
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

// What a test's jobs count, shared with each job: a job that a broken pool runs late, after the
// test has failed and returned, or once a later test starts the pool again, touches nothing gone.
struct counted_jobs {
  std::mutex m;
  std::vector<int> order;  // under m
  int inside = 0;          // under m
  int most = 0;            // under m
  std::latch done;

  explicit counted_jobs(std::ptrdiff_t count) : done(count) {}
  // One job's body: counts itself in, holds its worker a moment, notes its place and counts out.
  void run(int i, std::chrono::microseconds pause = 50us) {
    {
      std::lock_guard<std::mutex> lock(m);
      most = std::max(most, ++inside);
    }
    std::this_thread::sleep_for(pause);
    {
      std::lock_guard<std::mutex> lock(m);
      --inside;
      order.push_back(i);
    }
    done.count_down();
  }
  // Whether every job has counted down within the bound: a pool that loses or holds a job fails
  // the test instead of hanging it.
  bool all_done() {
    return eventually([this] { return done.try_wait(); });
  }
};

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
  auto jobs = std::make_shared<counted_jobs>(200);
  std::vector<blocking_strand> strands{blocking_strand_make(), blocking_strand_make()};
  for (int i = 0; i < 100; ++i)
    for (int s = 0; s < 2; ++s)
      boost::asio::post(strands[s], [jobs, i, s] {
        if (s == 0)
          jobs->run(i);
        else
          jobs->done.count_down();
      });
  EXPECT_TRUE(jobs->all_done());
  {
    std::lock_guard<std::mutex> lock(jobs->m);
    EXPECT_EQ(jobs->most, 1);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(jobs->order, expected);
  }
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

// Lane jobs that hold their worker until let go. The jobs share the state, and a test that
// returns early lets them go, so none is left holding a worker or touching what is gone.
struct held_jobs {
  struct state {
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;  // under m
    size_t in = 0;        // under m
  };
  std::shared_ptr<state> s = std::make_shared<state>();

  ~held_jobs() { release(); }
  void post(size_t count) {
    for (size_t i = 0; i < count; ++i)
      blocking_lane_post([s = s] {
        std::unique_lock<std::mutex> lock(s->m);
        ++s->in;
        s->cv.notify_all();
        s->cv.wait(lock, [&] { return s->let_go; });
      });
  }
  bool in_at_least(size_t n) {
    std::unique_lock<std::mutex> lock(s->m);
    return wait_scaled(s->cv, lock, std::chrono::seconds(60), [&] { return s->in >= n; });
  }
  size_t in() {
    std::lock_guard<std::mutex> lock(s->m);
    return s->in;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(s->m);
      s->let_go = true;
    }
    s->cv.notify_all();
  }
};

TEST(BlockingLane, AFullLaneLeavesAWorkerForEveryStrandThatWaits) {
  blocking_service_start();
  held_jobs lane;
  lane.post(3 * blocking_lane_width);
  ASSERT_TRUE(lane.in_at_least(blocking_lane_width));
  // Eight feeders' steps that wait at once, as many as the pool keeps workers for beside the lane.
  // A step left behind the lane fails the test instead of hanging it.
  struct steps {
    std::latch in{8};
    std::latch out{1};
  };
  auto waiting = std::make_shared<steps>();
  for (int i = 0; i < 8; ++i)
    boost::asio::post(blocking_strand_make(), [waiting] {
      waiting->in.count_down();
      waiting->out.wait();
    });
  EXPECT_TRUE(eventually([&] { return waiting->in.try_wait(); }));
  EXPECT_EQ(lane.in(), blocking_lane_width);
  lane.release();
  waiting->out.count_down();
  EXPECT_TRUE(lane.in_at_least(3 * blocking_lane_width));
  blocking_service_stop();
  blocking_service_thread_join();
}

TEST(BlockingLane, OneFreePlaceRunsTheWaitingJobsOneAtATimeInTheOrderPosted) {
  blocking_service_start();
  held_jobs lane;
  lane.post(blocking_lane_width - 1);
  ASSERT_TRUE(lane.in_at_least(blocking_lane_width - 1));
  auto jobs = std::make_shared<counted_jobs>(100);
  for (int i = 0; i < 100; ++i) blocking_lane_post([jobs, i] { jobs->run(i); });
  EXPECT_TRUE(jobs->all_done());
  {
    std::lock_guard<std::mutex> lock(jobs->m);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(jobs->order, expected);
    EXPECT_EQ(jobs->most, 1);
  }
  lane.release();
  blocking_service_stop();
  blocking_service_thread_join();
}

TEST(BlockingLane, JobsPostedFromSeveralThreadsAllRunNeverMoreThanTheWidthAtOnce) {
  blocking_service_start();
  constexpr int threads = 4, each = 300;
  auto jobs = std::make_shared<counted_jobs>(threads * each);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([jobs] {
      for (int i = 0; i < each; ++i) blocking_lane_post([jobs, i] { jobs->run(i, 20us); });
    });
  for (auto& p : posters) p.join();
  EXPECT_TRUE(jobs->all_done());
  {
    std::lock_guard<std::mutex> lock(jobs->m);
    EXPECT_LE(jobs->most, static_cast<int>(blocking_lane_width));
  }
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
