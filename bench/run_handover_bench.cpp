// The hand-over token: one hand-over of the production run with no correction waiting (a post
// and an immediate wait), and the processor time a waiting correction burns while the run keeps
// the token for 100 ms (the back-off of the spinning wait).
#include <atomic>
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
