// How long a short job posted to the shared I/O service waits while k remote tape steps wait on
// a slow feeder controller (each answer 50 ms late), k = 1 to 8. "before": the steps run as
// jobs on the I/O service itself, each holding the controller's exchange lock, as the steps
// once did. "after": the steps run as the remote tape output posts them now, on the pool for
// jobs that wait. The iteration time is the short job's wait; the steps end before the next.
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "bench_env.h"
#include "config/config.h"
#include "core/blocking_service.h"
#include "core/io_service.h"
#include "media/kio_reelin_rs232.h"
#include "media/kio_reelout_rs232.h"
#include "peer_sim.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace media_remote_bench {

namespace {

constexpr auto kAnswerDelay = std::chrono::milliseconds(50);

struct remote_home {
  remote_home() {
    bench_env_open("media-remote-bench-%%%%-%%%%");
    conf_init();
    curl_global_init(CURL_GLOBAL_ALL);
    io_service_start();
    blocking_service_start();
    peersim::answer late;
    late.delay = kAnswerDelay;
    const uint16_t port = peers.add_peer("out", "feeder");
    peers.set_default("out", "go", late);
    machine_conf.reelout_rs232_uri = "http://127.0.0.1:" + std::to_string(port);
    tape = std::make_shared<CTapeOut_rs232>("TapeOut1/rs232", "TapeOut1");
  }
  peersim::server peers;
  std::shared_ptr<CTapeOut_rs232> tape;
};

remote_home& home() {
  static remote_home* h = new remote_home;
  return *h;
}

// Posts a short job to the I/O service and returns how long it waited to run.
std::chrono::duration<double> short_job_wait() {
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto posted = std::chrono::steady_clock::now();
  boost::asio::post(io_service(), [&] { ran.set_value(std::chrono::steady_clock::now()); });
  return ran.get_future().get() - posted;
}

void BM_short_job_behind_remote_steps_before(benchmark::State& state) {
  auto& h = home();
  const int k = static_cast<int>(state.range(0));
  const std::string url = remote_url(conf_reelout_rs232_uri(), "go?step=1");
  for (auto _ : state) {
    std::promise<void> started;
    auto first = started.get_future();
    auto ended = std::make_shared<std::latch>(k);
    for (int i = 0; i < k; ++i)
      boost::asio::post(io_service(), [&, i, ended] {
        if (i == 0) started.set_value();
        h.tape->reelout_remote_query(url);
        ended->count_down();
      });
    first.wait();
    state.SetIterationTime(short_job_wait().count());
    ended->wait();
  }
}
BENCHMARK(BM_short_job_behind_remote_steps_before)->DenseRange(1, 8)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_short_job_behind_remote_steps_after(benchmark::State& state) {
  auto& h = home();
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const size_t before = h.peers.log().size();
    for (int i = 0; i < k; ++i) h.tape->Step(1);
    // As in the form before: the first step is with the controller.
    while (h.peers.log().size() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
    state.SetIterationTime(short_job_wait().count());
    h.tape->Wait();
  }
  if (!h.tape->Last_Error().first) state.SkipWithError("a step failed");
}
BENCHMARK(BM_short_job_behind_remote_steps_after)->DenseRange(1, 8)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace media_remote_bench
