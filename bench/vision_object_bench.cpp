// The vision object: calculations per second and their latency (p50, p99) from Calc with the
// fake camera against the in-process matching service answering at once, records without
// images; and the live view's achieved tick rate with the lateness of each frame signal
// behind its tick's deadline (the interval between two frames less the 66 ms tick), for the
// fake camera and the GX driver on its library stand-in at 1280 x 1024.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench_env.h"
#include "bench_matching.h"
#include "config/config.h"
#include "core/io_service.h"
#include "core/machine_id.h"
#include "motion/api_comizoa.h"
#include "peer_sim.h"
#include "records/db_cv.h"
#include "vision/api_mercurius.h"
#include "vision/camera_mercurius.h"
#include "vision/ka_carried_camera.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace vision_object_bench {

namespace {

struct setup {
  peersim::server peers;
  std::shared_ptr<CProcQueue> queue;
  setup() {
    bench_env_open("vision-object-bench-%%%%-%%%%");
    curl_global_init(CURL_GLOBAL_ALL);
    db_cv_init();
    machine_conf = conf_set_defaults().at(machine_code());
    machine_conf.comizoa_mounted = "fake";
    comizoa_fake_load();
    bench_matching_service(peers, "identity", R"({"angle": 1.0, "result": true, "offset": {"x": 2.0, "y": -1.0}, "quality": 0.01})");
    machine_conf.cv_save = "all_stripped";
    bnw_visiton_init();
    bnw_visiton_reload();
    queue = std::make_shared<CProcQueue>(1, 100);
    queue->start();
    io_service_start();
  }
};

setup& once() {
  static setup s;
  return s;
}

// A carried camera with the given driver word and size, handed to the vision.
std::shared_ptr<CKaCamera> carried_camera(const std::string& word, const std::string& size) {
  machine_conf.camera_carried_mounted = word;
  machine_conf.camera_carried_size = size;
  auto camera = std::make_shared<CKaCarriedCamera>();
  camera->Open();
  std::weak_ptr<CKaCamera> weak = camera;
  vision_links_install({[weak] { return weak.lock(); }, nullptr, [] { return once().queue; }});
  return camera;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_Calc(benchmark::State& state) {
  once();
  auto camera = carried_camera("fake", "512x512");
  auto vision = std::make_shared<CKaVision>();
  vision->Use(CKaVision::identity);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vision->CalcAck(-1));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["calcs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  vision->Mute();
}
BENCHMARK(BM_Calc)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration waits for the next frame signal of a running live view.
void live_view(benchmark::State& state, const std::shared_ptr<CKaCamera>& camera) {
  auto vision = std::make_shared<CKaVision>();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> frames;
  boost::signals2::scoped_connection conn =
      vision_frame_sig.connect([&](const cv::Mat&, const cv::Mat&, const cv::Point2d&) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(std::chrono::steady_clock::now());
        cv.notify_all();
      });
  vision->Activate(CKaVision::identity);
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    const size_t seen = frames.size();
    cv.wait(lock, [&] { return frames.size() > seen; });
  }
  vision->Mute();
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<double> late_us;
  for (size_t i = 1; i < frames.size(); ++i)
    late_us.push_back(std::chrono::duration<double, std::micro>(frames[i] - frames[i - 1]).count() - 66000.0);
  if (frames.size() > 1) {
    const std::chrono::duration<double> span = frames.back() - frames.front();
    state.counters["ticks_per_s"] = static_cast<double>(frames.size() - 1) / span.count();
  }
  state.counters["late_p50_us"] = percentile(late_us, 0.5);
  state.counters["late_p99_us"] = percentile(late_us, 0.99);
  (void)camera;
}

void BM_LiveViewFake(benchmark::State& state) {
  once();
  live_view(state, carried_camera("fake", "512x512"));
}
BENCHMARK(BM_LiveViewFake)->Iterations(45)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveViewGx(benchmark::State& state) {
  once();
  mer::mer_init();
  cam::carried_camera_id = [] { return std::optional<int>(1); };
  cam::new_camera = [](int id, uint32_t w, uint32_t h) -> std::unique_ptr<IAdvCam> {
    return std::make_unique<Mercurius>(id, w, h);
  };
  {
    auto camera = carried_camera("usb", "1280x1024");
    live_view(state, camera);
    camera->Close();
  }
  cam::new_camera = nullptr;
  mer::mer_uninit();
}
BENCHMARK(BM_LiveViewGx)->Iterations(45)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace vision_object_bench
