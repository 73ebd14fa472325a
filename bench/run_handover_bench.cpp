// The hand-over token: one hand-over of the production run with no correction waiting (a post
// and an immediate wait), the run's whole hand-over point at a cycle start (its flag and its
// log lines too) without and with a correction waiting that takes the token in the window, and
// the processor time a waiting correction burns while the run keeps the token for 100 ms (the
// back-off of the spinning wait).
#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>

#include <time.h>

#include <benchmark/benchmark.h>

#include "run/bnw_automatic.h"

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void handover_without_waiter(benchmark::State& state) {
  handover_token.wait();  // the run holds it
  for (auto _ : state) {
    handover_token.post();
    handover_token.wait();
  }
  handover_token.post();
}
BENCHMARK(handover_without_waiter);

void handover_point_without_waiter(benchmark::State& state) {
  handover_token.wait();  // the run holds it
  for (auto _ : state) handover_point(nullptr);
  handover_token.post();
}
BENCHMARK(handover_point_without_waiter);

// The correction asks for the token once per hand-over and gives it back at once; the point's
// wait lasts until it has had it, as a parked run lets a waiting correction go first.
void handover_point_with_waiting_correction(benchmark::State& state) {
  handover_token.wait();  // the run holds it
  std::atomic<bool> stop{false};
  std::atomic<int64_t> asked{0}, served{0};
  std::thread correction([&] {
    while (!stop.load()) {
      if (served.load() < asked.load()) {
        handover_token.wait();
        served.fetch_add(1);
        handover_token.post();
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (auto _ : state) {
    const int64_t wanted = asked.fetch_add(1) + 1;
    handover_point([&] {
      while (served.load() < wanted) std::this_thread::yield();
    });
  }
  stop.store(true);
  correction.join();
  handover_token.post();
}
BENCHMARK(handover_point_with_waiting_correction)->Unit(benchmark::kMicrosecond);

void waiting_correction_cpu(benchmark::State& state) {
  double cpu_ms = 0;
  for (auto _ : state) {
    handover_token.wait();  // the run holds it
    std::atomic<double> spent{0};
    std::thread correction([&] {
      const double start = thread_cpu_ms();
      handover_token.wait();
      spent = thread_cpu_ms() - start;
      handover_token.post();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handover_token.post();
    correction.join();
    cpu_ms += spent.load();
  }
  state.counters["waiter_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(waiting_correction_cpu)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
