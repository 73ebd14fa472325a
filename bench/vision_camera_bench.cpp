// Camera grabs: frames per second and the time of one grab through the synthetic camera, the
// HV driver (512 x 512) and the GX driver (512 x 512 and 1280 x 1024) on the library
// stand-ins with no delivery delay; the GX time from trigger to hand-over as a distribution;
// and what converting every GX frame into new storage costs against reusing one image.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/dll/shared_library.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_env.h"
#include "vision/adv_cam.h"
#include "vision/api_hv1351.h"
#include "vision/api_mercurius.h"
#include "vision/camera_hv1351.h"
#include "vision/camera_mercurius.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace vision_camera_bench {

namespace {

void open_once() {
  static bool done = [] {
    bench_env_open("camera-bench-%%%%-%%%%");
    return true;
  }();
  (void)done;
}

void control(const camera_library& binding, const char* fn, const std::string& request) {
  std::string reply(4096, '\0');
  const auto lib = binding.get();  // held for the call
  lib->get<int32_t(const char*, char*, int32_t)>(fn)(request.c_str(), reply.data(), static_cast<int32_t>(reply.size()));
}

void BM_FakeCamGrab(benchmark::State& state) {
  CFakeCam cam;
  for (auto _ : state) benchmark::DoNotOptimize(cam.grab().data);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FakeCamGrab)->Unit(benchmark::kMicrosecond);

void BM_HvGrab(benchmark::State& state) {
  open_once();
  hv::hv_init();
  CAdvCameraHV1351 cam(1, 512, 512);
  cam.open();
  cam.configure("identity");
  for (auto _ : state) benchmark::DoNotOptimize(cam.grab().data);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  cam.close();
  hv::hv_uninit();
}
BENCHMARK(BM_HvGrab)->Unit(benchmark::kMicrosecond);

// Each iteration's time is the grab's own: from before the trigger to the hand-over.
void BM_GxGrab(benchmark::State& state) {
  open_once();
  mer::mer_init();
  control(api_mercurius_library, "gxsim_control", R"({"op":"deliver","mode":"normal","delay_ms":0})");
  const auto side = static_cast<uint32_t>(state.range(0));
  Mercurius cam(1, side, side == 512 ? 512 : 1024);
  cam.open();
  cam.configure("identity");
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cam.grab().data);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    us.push_back(took.count() * 1e6);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  cam.close();
  mer::mer_uninit();
}
BENCHMARK(BM_GxGrab)->Arg(512)->Arg(1280)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The capture callback's conversion: into new storage for every frame, as the driver does,
// or into one image reused while the size holds.
void BM_FrameConversion(benchmark::State& state) {
  const bool reuse = state.range(1) != 0;
  const cv::Mat grey(static_cast<int>(state.range(0)) * 4 / 5, static_cast<int>(state.range(0)), CV_8UC1,
                     cv::Scalar(128));
  cv::Mat kept;
  for (auto _ : state) {
    if (reuse) {
      cv::cvtColor(grey, kept, cv::COLOR_GRAY2BGR);
      benchmark::DoNotOptimize(kept.data);
    } else {
      cv::Mat fresh;
      cv::cvtColor(grey, fresh, cv::COLOR_GRAY2BGR);
      benchmark::DoNotOptimize(fresh.data);
    }
  }
}
BENCHMARK(BM_FrameConversion)->ArgsProduct({{640, 1280}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace vision_camera_bench
