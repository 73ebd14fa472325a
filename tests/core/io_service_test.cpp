#include "core/io_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

TEST(IoService, WorkersRunPostedHandlersAtTheSameTime) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one worker only";
  io_service_start();
  // Each handler waits a bounded time for the other to be running too: with one worker at a
  // time the first gives up and only the second meets its partner.
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int met = 0;
  auto handler = [&] {
    std::unique_lock<std::mutex> lock(m);
    ++running;
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; })) ++met;
  };
  std::promise<void> a, b;
  boost::asio::post(io_service(), [&] {
    handler();
    a.set_value();
  });
  boost::asio::post(io_service(), [&] {
    handler();
    b.set_value();
  });
  ASSERT_EQ(a.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(b.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(met, 2);
  io_service_stop();
  io_service_thread_join();
}

TEST(IoService, JoinAfterStopWaitsForTheRunningHandler) {
  log_capture capture;
  io_service_start();
  std::promise<void> started;
  std::latch release(1);
  std::atomic<bool> finished{false};
  std::atomic<bool> late_ran{false};
  boost::asio::post(io_service(), [&] {
    started.set_value();
    release.wait();
    finished = true;
  });
  started.get_future().get();

  // Fetched before the stop, as code holding on to the context would.
  boost::asio::io_context& context = io_service();
  std::atomic<bool> joined{false};
  std::thread shutdown([&] {
    io_service_stop();
    io_service_thread_join();
    joined = true;
  });
  // Posted after the stop is under way: never runs (the context is not restarted).
  while (!context.stopped()) std::this_thread::yield();
  boost::asio::post(context, [&] { late_ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(joined);
  release.count_down();
  shutdown.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(joined);
  EXPECT_FALSE(late_ran);
  for (const char* m : {" - io_service_start", " - io_service_stop", " - io_service_thread_join"})
    EXPECT_EQ(capture.count(m), 1) << m;
}

TEST(IoService, HandlerThatPostsAgainDuringTheJoinLetsTheJoinEnd) {
  log_capture capture;
  io_service_start();
  std::promise<void> started;
  std::atomic<bool> reposted{false};
  boost::asio::post(io_service(), [&] {
    started.set_value();
    // Once the join waits for this worker, queue the next job as a feeder step does.
    while (!capture.contains(" - io_service_thread_join")) std::this_thread::yield();
    boost::asio::post(io_service(), [] {});
    reposted = true;
  });
  started.get_future().get();
  // On a thread of its own that is left behind if it hangs, so the test fails instead.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread([joined] {
    io_service_stop();
    io_service_thread_join();
    joined->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the join never returned";
  EXPECT_TRUE(reposted);
}

TEST(IoService, WorkersStayUpWithoutWork) {
  io_service_start();
  std::promise<int> done;
  // Nothing is queued for a while; the work guard keeps the run loops alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  boost::asio::post(io_service(), [&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
  io_service_stop();
  io_service_thread_join();
}

}  // namespace
