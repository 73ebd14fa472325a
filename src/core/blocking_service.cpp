#include "core/blocking_service.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/debug.h"

namespace {

// Enough for every feeder of a machine to wait on its peer at once.
constexpr unsigned kWorkers = 8;

struct blocking_pool {
  std::mutex mutex;
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
};

// Never destroyed: strands made on it may outlive every static of the process.
blocking_pool& pool() {
  static blocking_pool* instance = new blocking_pool;
  return *instance;
}

}  // namespace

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
