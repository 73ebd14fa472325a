// The live view's image work: the capture provider at 256 × 256 on a 1280 × 1024 colour capture
// that a vision object took from the GX library stand-in while its live view runs (the page asks
// for a new capture every 66 ms), the template provider at 256 × 256 on the same vision object's
// template, the drawing of the overlay with the scaling on a capture in hand, and the conversion
// of a whole capture for both matrix types.
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <QPixmap>

#include "bench_env.h"
#include "bench_gx.h"
#include "bench_qt.h"
#include "config/config.h"
#include "core/io_service.h"
#include "core/machine_id.h"
#include "machine/ka_avatar.h"
#include "motion/api_comizoa.h"
#include "qk_vision.h"
#include "records/db_cv.h"
#include "vision/ka_carried_camera.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace qt_images_bench {

namespace {

struct images_env {
  images_env() {
    bench_env_open("qt-images-bench-%%%%-%%%%");
    bench_qt_application();
    db_cv_init();
    machine_conf = conf_set_defaults().at(machine_code());
    machine_conf.comizoa_mounted = "fake";
    comizoa_fake_load();
    bnw_visiton_init();
    bnw_visiton_reload();
    queue = std::make_shared<CProcQueue>(1, 100);
    queue->start();
    io_service_start();
    // The carried camera on the GX library stand-in at the live view's size.
    bench_gx_carried_camera("1280x1024");
    camera = std::make_shared<CKaCarriedCamera>();
    camera->Open();
    std::weak_ptr<CKaCamera> weak = camera;
    auto q = queue;
    vision_links_install({[weak] { return weak.lock(); }, nullptr, [q] { return q; }});
    vision = std::make_shared<CKaVision>();
    ka_vision_set(vision);
  }
  std::shared_ptr<CProcQueue> queue;
  std::shared_ptr<CKaCamera> camera;
  std::shared_ptr<CKaVision> vision;
};

images_env& env() {
  static images_env* e = new images_env;
  return *e;
}

// The live view of the identity scenario (it has a template record, so the reference square is
// drawn) from its first capture until the benchmark ends.
class live_view {
 public:
  explicit live_view(benchmark::State& state) {
    env().vision->Activate(CKaVision::identity);
    for (int i = 0; i < 500 && !env().vision->GetLastCapture(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto capture = env().vision->GetLastCapture();
    if (!capture || capture->cols != 1280 || capture->rows != 1024 || capture->type() != CV_8UC3)
      state.SkipWithError("the camera gave no 1280 x 1024 colour capture");
  }
  ~live_view() { env().vision->Mute(); }
  live_view(const live_view&) = delete;
  live_view& operator=(const live_view&) = delete;
};

void BM_CaptureProviderAt256(benchmark::State& state) {
  live_view view(state);
  Capture capture;
  QSize size;
  for (auto _ : state) benchmark::DoNotOptimize(capture.requestPixmap("1", &size, QSize(256, 256)));
}
BENCHMARK(BM_CaptureProviderAt256)->Unit(benchmark::kMillisecond);

void BM_TemplProviderAt256(benchmark::State& state) {
  live_view view(state);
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

}  // namespace qt_images_bench
