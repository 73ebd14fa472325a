// Template images: loading one (settings read, base64 and JPEG decoding) and storing a
// trained one (JPEG and base64 encoding, settings write), for the default template's size
// and a whole synthetic frame; and synthetic-camera grabs with the grey conversion, in
// frames per second.
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench_env.h"
#include "config/settings.h"
#include "vision/adv_cam.h"
#include "vision/visiton_t.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace vision_template_bench {

namespace {

void open_once() {
  static bool done = [] {
    bench_env_open("vision-bench-%%%%-%%%%");
    return true;
  }();
  (void)done;
}

// A grey picture with edges and texture, as a trained template has.
cv::Mat picture(int side) {
  cv::Mat img(side, side, CV_8UC1);
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c) img.at<uchar>(r, c) = static_cast<uchar>((r * 5 + c * 3 + (r ^ c)) % 256);
  cv::rectangle(img, cv::Rect(side / 4, side / 4, side / 2, side / 2), cv::Scalar(10), cv::FILLED);
  return img;
}

void BM_TemplateLoad(benchmark::State& state) {
  open_once();
  const int side = static_cast<int>(state.range(0));
  visiton_t v("bench_load_" + std::to_string(side));
  v.set_templ(picture(side));
  settings_jobs_finish([] {});
  for (auto _ : state) {
    v.load();
    benchmark::DoNotOptimize(v.templ().data);
  }
}
BENCHMARK(BM_TemplateLoad)->Arg(180)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_TemplateSet(benchmark::State& state) {
  open_once();
  const int side = static_cast<int>(state.range(0));
  visiton_t v("bench_set_" + std::to_string(side));
  const cv::Mat img = picture(side);
  for (auto _ : state) {
    v.set_templ(img);
    // The row write too, which otherwise runs behind on the I/O worker.
    settings_jobs_finish([] {});
  }
}
BENCHMARK(BM_TemplateSet)->Arg(180)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_FakeGrabGrey(benchmark::State& state) {
  CFakeCam cam;
  cv::Mat grey;
  for (auto _ : state) {
    cv::cvtColor(cam.grab(), grey, cv::COLOR_BGR2GRAY);
    benchmark::DoNotOptimize(grey.data);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FakeGrabGrey)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace vision_template_bench
