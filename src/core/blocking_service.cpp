#include "core/blocking_service.h"

#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/debug.h"

namespace {

// Enough for every feeder of a machine to wait on its peer at once, and beside them the lane's:
// a lane's jobs never take more than their own share.
constexpr unsigned kStrandWorkers = 8;
constexpr unsigned kWorkers = kStrandWorkers + blocking_lane_width;

struct blocking_pool {
  std::mutex mutex;
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;

  std::mutex lane_mutex;
  std::deque<std::function<void()>> lane_waiting;  // under lane_mutex, in the order posted
  unsigned lane_running = 0;                       // under lane_mutex: handed to the context, not ended
};

// Never destroyed: strands made on it may outlive every static of the process.
blocking_pool& pool() {
  static blocking_pool* instance = new blocking_pool;
  return *instance;
}

void lane_ended(blocking_pool& p);

// Under lane_mutex, so the lane's jobs reach the context in the order they were posted.
void lane_hand_over(blocking_pool& p, std::function<void()> job) {
  ++p.lane_running;
  try {
    boost::asio::post(p.context, [&p, job = std::move(job)] {
      job();
      lane_ended(p);
    });
  } catch (...) {
    --p.lane_running;
    throw;
  }
}

void lane_ended(blocking_pool& p) {
  std::lock_guard<std::mutex> lock(p.lane_mutex);
  --p.lane_running;
  if (p.lane_waiting.empty()) return;
  auto next = std::move(p.lane_waiting.front());
  p.lane_waiting.pop_front();
  lane_hand_over(p, std::move(next));
}

}  // namespace

void blocking_lane_post(std::function<void()> job) {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.lane_mutex);
  if (p.lane_running < blocking_lane_width && p.lane_waiting.empty())
    lane_hand_over(p, std::move(job));
  else
    p.lane_waiting.push_back(std::move(job));
}

void blocking_service_start() {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  BOT_LOG(debug) << "blocking_service_start";
  if (!p.workers.empty()) return;
  if (p.context.stopped()) p.context.restart();
  p.guard.emplace(p.context.get_executor());
  for (unsigned i = 0; i < kWorkers; ++i) p.workers.emplace_back([&p] { p.context.run(); });
}

void blocking_service_stop() {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  BOT_LOG(debug) << "blocking_service_stop";
  p.guard.reset();
  p.context.stop();
}

void blocking_service_thread_join() {
  auto& p = pool();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    BOT_LOG(debug) << "blocking_service_thread_join";
    workers.swap(p.workers);
  }
  // Outside the lock: a job that ends meanwhile may ask for the context.
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

boost::asio::io_context& blocking_service() { return pool().context; }

bool blocking_service_running() {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return !p.workers.empty() && !p.context.stopped();
}

blocking_strand blocking_strand_make() { return boost::asio::make_strand(pool().context.get_executor()); }
