// What a background task costs the interface: an empty task from its start to its final status
// shown by the proxy on the GUI thread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "bench_env.h"
#include "bench_qt.h"
#include "ktask.h"
#include "v9_proxy.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace qt_task_bench {

namespace {

struct task_env {
  task_env() {
    bench_env_open("qt-task-bench-%%%%-%%%%");
    bench_qt_application();
    proxy = new v9_proxy;
    proxy_set_pointer(proxy);
    QObject::connect(proxy, &v9_proxy::typeChanged, proxy, [this] { ++types; });
  }
  // Kept for the process: the benchmark's runs share one proxy.
  v9_proxy* proxy = nullptr;
  long types = 0;
};

task_env& env() {
  static task_env* e = new task_env;
  return *e;
}

void BM_EmptyTaskToFinalStatus(benchmark::State& state) {
  task_env& e = env();
  for (auto _ : state) {
    // Two type writes per task: running, then finished.
    const long until = e.types + 2;
    ktask_start([] {}, "bench");
    while (e.types < until) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}
BENCHMARK(BM_EmptyTaskToFinalStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace qt_task_bench
