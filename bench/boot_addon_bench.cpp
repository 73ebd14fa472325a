// One start and stop of the add-on, its stand-in as the program: the record, the child process
// and its end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include <boost/interprocess/shared_memory_object.hpp>

#include "bench_env.h"
#include "boot/addon.h"
#include "config/config.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace boot_addon_bench {

namespace {

void BM_AddonStartStop(benchmark::State& state) {
  static const bool ready = [] {
    bench_env_open("boot-addon-bench-%%%%-%%%%");
    addon_set_record_name("kestrane-addon-bench-" + std::to_string(::getpid()));
    machine_conf.addon_exe = ADDON_SIM_PROGRAM;
    machine_conf.addon_args = {"-x", "1"};
    return true;
  }();
  (void)ready;
  for (auto _ : state) {
    qubel_start_addon();
    qubel_stop_addon();
  }
  boost::interprocess::shared_memory_object::remove(addon_record_name().c_str());
}
BENCHMARK(BM_AddonStartStop)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace boot_addon_bench
