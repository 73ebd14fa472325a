/*
 * Checks that a published message reaches the callback registered at that moment and is dropped
 * while there is none, and that replacing the callback while four threads publish neither loses
 * nor doubles a message.
 */
#include "run/brave_publisher.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(BravePublisher, ReachesTheRegisteredPublisherOnlyWhileRegistered) {
  brave_publish(Json::Value("nobody listens"));  // nothing registered: no effect, no failure

  std::vector<std::string> seen;
  brave_publisher_set([&](const Json::Value& m) { seen.push_back(m["action"].asString()); });
  Json::Value start;
  start["action"] = "brave_start";
  brave_publish(start);

  brave_publisher_set({});
  Json::Value stop;
  stop["action"] = "brave_stop";
  brave_publish(stop);

  EXPECT_EQ(seen, std::vector<std::string>{"brave_start"});
}

TEST(BravePublisher, PublishesAndReplacementsFromSeveralThreadsAtOnce) {
  std::atomic<int> first{0}, second{0};
  brave_publisher_set([&](const Json::Value&) { ++first; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) brave_publish(Json::Value(i));
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      brave_publisher_set([&](const Json::Value&) { ++second; });
      brave_publisher_set([&](const Json::Value&) { ++first; });
    }
  });
  // The publishers must finish before the reset below, or late messages would go uncounted. How
  // they split between the counters varies, but the sum must be 4 x 1000.
  for (auto& t : threads) t.join();
  brave_publisher_set({});
  EXPECT_EQ(first + second, 4000);
}
