// The live view's image work: the capture and template providers at 256 × 256 (the page asks for
// a new capture every 66 ms), the drawing of the overlay with the scaling on a 1280 × 1024 colour
// capture, and the conversion of a whole capture for both matrix types.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <QGuiApplication>
#include <QPixmap>

#include "bench_env.h"
#include "core/paths.h"
#include "qk_vision.h"

namespace {

struct images_env {
  images_env() {
    bench_env_open("qt-images-bench-%%%%-%%%%");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app = new QGuiApplication(argc, argv);
    // Without a vision object both providers answer the assets' photo: a 1280 × 1024 one.
    const auto photo = path_system() / "assets" / "programmer.jpeg";
    boost::filesystem::create_directories(photo.parent_path());
    cv::Mat picture(1024, 1280, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::imwrite(photo.string(), picture);
  }
  int argc = 1;
  char name[6] = "tq05a";
  char* argv[2] = {name, nullptr};
  QGuiApplication* app = nullptr;  // kept for the process
};

images_env& env() {
  static images_env* e = new images_env;
  return *e;
}

void BM_CaptureProviderAt256(benchmark::State& state) {
  env();
  Capture capture;
  QSize size;
  for (auto _ : state) benchmark::DoNotOptimize(capture.requestPixmap("1", &size, QSize(256, 256)));
}
BENCHMARK(BM_CaptureProviderAt256)->Unit(benchmark::kMillisecond);

void BM_TemplProviderAt256(benchmark::State& state) {
  env();
  Templ templ;
  QSize size;
  for (auto _ : state) benchmark::DoNotOptimize(templ.requestPixmap("1", &size, QSize(256, 256)));
}
BENCHMARK(BM_TemplProviderAt256)->Unit(benchmark::kMillisecond);

// What the capture provider does with a capture in hand: the overlay, the scaling to 256 × 256
// and the conversion.
void BM_CaptureOverlayScaleConvert(benchmark::State& state) {
  env();
  cv::Mat capture(1024, 1280, CV_8UC3, cv::Scalar(40, 80, 120));
  for (auto _ : state) {
    cv::Mat picture = capture.clone();
    capture_overlay(picture, 256, 256, 40, 40);
    cv::Mat scaled;
    cv::resize(picture, scaled, cv::Size(256, 256), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(QPixmap::fromImage(cvmat_to_qimage(scaled)));
  }
}
BENCHMARK(BM_CaptureOverlayScaleConvert)->Unit(benchmark::kMillisecond);

void BM_ConvertWholeCapture(benchmark::State& state) {
  env();
  const cv::Mat capture(1024, 1280, static_cast<int>(state.range(0)), cv::Scalar::all(90));
  for (auto _ : state) benchmark::DoNotOptimize(cvmat_to_qimage(capture));
}
BENCHMARK(BM_ConvertWholeCapture)->Arg(CV_8UC1)->Arg(CV_8UC3)->Unit(benchmark::kMicrosecond);

}  // namespace
