#include "core/io_service.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "core/debug.h"

namespace {

std::mutex& io_mutex() {
  static std::mutex m;
  return m;
}

// Lives for the whole process; the guard keeps the run loops alive while no work is queued.
struct shared_io {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  boost::thread_group workers;
  std::atomic<bool> running{false};
};

// Never destroyed: worker threads may still be inside the context when the process exits.
shared_io& io() {
  static shared_io* instance = new shared_io;
  return *instance;
}

}  // namespace

void io_service_start() {
  std::lock_guard<std::mutex> lock(io_mutex());
  BOT_LOG(debug) << "io_service_start";
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  auto& s = io();
  // Started again after a stop: the context runs anew (work queued meanwhile runs then).
  if (s.context.stopped()) s.context.restart();
  for (unsigned i = 0; i < n; ++i) s.workers.create_thread([&s] { s.context.run(); });
  s.running = true;
}

void io_service_stop() {
  std::lock_guard<std::mutex> lock(io_mutex());
  BOT_LOG(debug) << "io_service_stop";
  io().running = false;
  io().context.stop();
}

void io_service_thread_join() {
  std::lock_guard<std::mutex> lock(io_mutex());
  BOT_LOG(debug) << "io_service_thread_join";
  io().workers.join_all();
}

// No lock: the context lives for the whole process, and a handler that asks for it while
// the join waits on its worker must not wait for the join.
boost::asio::io_context& io_service() { return io().context; }

bool io_service_running() { return io().running.load(); }
