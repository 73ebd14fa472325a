// The vision queue end to end: jobs per second and the latency from push to processed (p50,
// p99), through the queue and the remote client against the in-process matching service
// answering at once, a 512 x 512 grey capture and the 180 x 180 template, with records
// without images and then with both images (encoded a second time under the completion
// mutex). Beside it the JPEG encoding of both images alone.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <opencv2/imgproc.hpp>

#include "bench_env.h"
#include "bench_matching.h"
#include "config/config.h"
#include "peer_sim.h"
#include "records/db_cv.h"
#include "vision/adv_cam.h"
#include "vision/jpeg/image_jpeg.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace vision_match_bench {

namespace {

struct setup {
  peersim::server peers;
  setup() {
    bench_env_open("vision-match-bench-%%%%-%%%%");
    curl_global_init(CURL_GLOBAL_ALL);
    db_cv_init();
    bench_matching_service(peers, "identity", R"({"angle": 1.0, "result": true, "offset": {"x": 2.0, "y": -1.0}, "quality": 0.01})");
  }
};

setup& once() {
  static setup s;
  return s;
}

cv::Mat grey_capture() {
  cv::Mat img = CFakeCam().grab();
  cv::Mat grey;
  cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

cv::Mat grey_template() {
  cv::Mat grey;
  cv::cvtColor(visiton_default_image(), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void run_jobs(benchmark::State& state, const char* policy) {
  once();
  machine_conf.cv_save = policy;
  const cv::Mat capture = grey_capture();
  const cv::Mat templ = grey_template();
  CProcQueue queue(1, 100);
  queue.start();
  std::vector<double> latencies_us;
  int64_t id = 0;
  for (auto _ : state) {
    auto job = std::make_shared<vision_job>();
    job->id = ++id;
    job->name = "identity";
    job->module = "identity";
    job->scale = {0.025, 0.025};
    job->templ = templ;
    job->capture = capture;
    const auto pushed = std::chrono::steady_clock::now();
    queue.push(job);
    std::unique_lock<std::mutex> lock(queue.cv_completion_mutex);
    queue.cv_completion.wait(lock, [&] { return job->processed; });
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - pushed).count());
    if (job->error != VJ_OK) {
      state.SkipWithError(job->error_string.c_str());
      break;
    }
  }
  queue.stop();
  state.counters["jobs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
}

void BM_VisionJobRecordsStripped(benchmark::State& state) { run_jobs(state, "all_stripped"); }
void BM_VisionJobRecordsWithImages(benchmark::State& state) { run_jobs(state, "all"); }

void BM_JpegEncodeBoth(benchmark::State& state) {
  const cv::Mat capture = grey_capture();
  const cv::Mat templ = grey_template();
  std::vector<unsigned char> a;
  std::vector<unsigned char> b;
  for (auto _ : state) {
    a = jpeg_encode(templ);
    b = jpeg_encode(capture);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
}

}  // namespace

BENCHMARK(BM_VisionJobRecordsStripped)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VisionJobRecordsWithImages)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JpegEncodeBoth)->Unit(benchmark::kMicrosecond);

}  // namespace vision_match_bench
